// The names of owners and groups by their numbers, as pax records them
// beside the numbers: looked up once each, from any thread.
#ifndef LOTSPLIT_ARCHIVE_OWNER_NAMES_H
#define LOTSPLIT_ARCHIVE_OWNER_NAMES_H

#include <string>
#include <sys/types.h>

// "" for a number with no name.
std::string user_name(uid_t uid);
std::string group_name(gid_t gid);

#endif
