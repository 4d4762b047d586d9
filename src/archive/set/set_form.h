// How a set's archives are written: the format, the filter and -L, from
// the command line or, where it does not say, from the set's record. The
// options stay as the user typed them; this is resolved once, apart.
#ifndef LOTSPLIT_ARCHIVE_SET_SPEC_H
#define LOTSPLIT_ARCHIVE_SET_SPEC_H

#include "filters.h"
#include "format.h"

// How the set's archives were written: the set's record, where the command
// line does not say; resolved once.
struct set_form {
	format_kind format = FORMAT_NEWC;
	filter compress = FILTER_NONE;
	bool dereference = false;
	bool has_record = false;
	bool format_known = false; // told by the record or by --format
	bool filter_known = false; // told by the record or by --compress
};

#endif
