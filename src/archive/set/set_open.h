// The one model of a set that every reading mode reads: the master list (or
// a manifest given in its place), the set's record, the manifest, and each
// list's archive, whole or in pieces, with its checksum files and its index,
// every name resolved once from the master list's folder, whatever the
// current folder. A manifest of a set written before names its files from
// the folder of that run: they are also tried from the current folder, and a
// name found both ways as different files is refused, naming both. Opened
// once by the dispatcher, and only read after.
#ifndef LOTSPLIT_ARCHIVE_SET_OPEN_H
#define LOTSPLIT_ARCHIVE_SET_OPEN_H

#include "manifest.h"
#include "options.h"
#include "set_form.h"
#include "set_record.h"

#include <string>
#include <vector>

// What a mode needs of the set.
struct set_needs {
	bool open = false;              // the mode reads a set at all
	bool without_master = false;    // the lists from the record or the manifest when
	                                // the master list is not there (--verify, --extract)
	bool manifest_in_place = false; // MASTER.sha256 may be given for MASTER
	bool manifest_optional = false; // a set without a manifest is found by its
	                                // names, as with --no-manifest (--list, --find, --mount)
};

// The form of a run: `reading` for the modes that read a set (the filter is
// taken from the record too). False, reported, when the record is there but
// damaged and the run reads the set; a writing run writes it again.
bool resolve_form(const options &o, bool reading, set_form &form, set_record *record = nullptr);

struct set_view {
	std::string master; // the master list's name (the manifest given in its place resolved)
	std::vector<std::string> lists; // as the master list names them
	set_form form;
	set_record record; // when form.has_record
	bool has_manifest = false;
	std::string manifest; // its name
	// The archives found, in master-list order; a list without one is not
	// among them.
	std::vector<set_archive> archives;
	// The parity media the record gives (none without), in order: each
	// file's name, its indexes' parity and the SHA-256 the manifest gives it
	// ("" where the manifest has no line for it).
	struct parity_file {
		std::string name, index, hex;
	};
	std::vector<parity_file> parity;
	// Every name resolved: no malformed or duplicate manifest line, no name
	// found two ways, nothing the manifest names left over, every piece the
	// record gives.
	bool names_ok = true;
	// ... and every list's archive found.
	bool complete = true;
};

// Opens the set of o.master as `needs` says; every fault is reported. False
// when there is no set to read (no master list, a damaged record, a
// manifest that cannot be read); else faults in finding the archives are
// said by names_ok and complete.
bool set_open(const options &o, const set_needs &needs, set_view &v);

#endif
