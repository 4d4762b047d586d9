// --stage=DIR: what goes on each medium of a set, laid out in DIR/001,
// DIR/002, ... (DIR/1000 from the thousandth on). Medium N is the N-th
// archive or piece of the set in manifest order, counted from 1 as --only
// counts. Each medium's folder holds that archive or piece with its checksum
// file and its archive's index, the master list, the manifest, the set's
// record and a README of the set, every name as it stands relative to the
// master list's folder, so that sha256sum and lotsplit-archive work there as
// they do beside the set. Files are hard links where the file system allows,
// copies (checked against the manifest) where not; each appears whole under
// its name or not at all, never over a file that is there and different,
// and the README comes last, so that a folder without it is a medium not
// (yet) staged whole. A set's parity media are media of their own after the
// data media, each with its checksum file and its indexes' parity.
#ifndef LOTSPLIT_ARCHIVE_STAGE_H
#define LOTSPLIT_ARCHIVE_STAGE_H

#include "options.h"
#include "set_open.h"

#include <cstdint>
#include <string>
#include <vector>

int run_stage(const options &o, const set_view &v); // MODE_STAGE

#endif
