// --hosts: every list of a set archived by the one-list mode on ssh hosts,
// through GNU parallel.
#ifndef LOTSPLIT_ARCHIVE_HOSTS_H
#define LOTSPLIT_ARCHIVE_HOSTS_H

#include "options.h"
#include "set_form.h"

int run_hosts(const options &o, const set_form &form);

#endif
