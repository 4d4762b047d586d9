// lotsplit-archive: the command line, read once into the options, and the
// mode it asks for.
#include "lotsplit_archive.h"

#include "browse.h"
#include "engine_results.h"
#include "extract.h"
#include "hosts.h"
#include "json.h"
#include "manifest.h"
#include "mount.h"
#include "parity.h"
#include "parse_options.h"
#include "repair.h"
#include "report.h"
#include "select.h"
#include "set_open.h"
#include "slurm.h"
#include "stage.h"
#include "verify.h"
#include "write.h"

#include <cerrno>
#include <csignal>

namespace
{

// A set with parity media restores whole with up to M media of a group
// lost: they are read rebuilt from the others. --select checks and reads
// only the groups of the archives it opens.
int run_extract_mode(const options &o, const set_view &opened)
{
	set_view v = opened;
	const bool parity = v.record.parity.m && !o.no_manifest;
	if (!o.select.empty())
		return run_select(o, v, [&](const std::vector<bool> &open) {
			if (parity)
				rebuild_on_the_fly(v, job_count(o), &open);
		});
	if (parity)
		rebuild_on_the_fly(v, job_count(o));
	return run_extract(o, v);
}

// A set with parity media serves the files of a lost medium (one not there,
// or not at its length) read rebuilt from the others of its group, every
// block checked against its index as any other; the media are not read
// before the mount, so one damaged in place is found block by block. An
// index not there or not whole is rebuilt in memory as the mount reads it.
int run_mount_mode(const options &o, const set_view &opened)
{
	set_view v = opened;
	if (v.record.parity.m && !o.no_manifest)
		rebuild_on_the_fly(v, job_count(o), nullptr, false);
	return run_mount(o, v);
}

// --verify, and of a set with parity media, each group's media and whether
// what is lost can be rebuilt; rebuildable damage still fails the run.
// --only=N checks parity medium N alone, as it checks any medium.
int run_verify_mode(const options &o, const set_view &v)
{
	if (v.record.parity.m && !o.only.empty()) {
		int parity = verify_parity_medium(v, o.only);
		if (parity >= 0)
			return parity;
	}
	int status = run_verify(o, v);
	if (!v.record.parity.m || !o.only.empty())
		return status;
	parity_state state;
	if (!check_parity(v, job_count(o), state) || !say_parity_state(state))
		return 1;
	return stdout_failed() ? 1 : status;
}

// Each mode: what it needs of the set, and its function, which reads the
// set opened for it, or else takes the options with how the set's archives
// are written (the record's format, where the command line does not say).
struct mode_entry {
	mode run;
	const char *json; // the --json document said when the set cannot be opened; or null
	set_needs needs;
	int (*reads)(const options &, const set_view &);
	int (*writes)(const options &, const set_form &);
};

const mode_entry modes[] = {
    {MODE_WRITE, "write", {}, nullptr, run_write},
    {MODE_PLAN, "plan", {}, nullptr, run_write},
    {MODE_ONLY, "write", {}, nullptr, run_only},
    {MODE_GATHER, "write", {}, nullptr, run_gather},
    {MODE_HOSTS, "write", {}, nullptr, run_hosts},
    {MODE_SLURM, "write", {}, nullptr, run_slurm},
    {MODE_VERIFY, "verify", {true, true, true, false}, run_verify_mode, nullptr},
    {MODE_EXTRACT, "extract", {true, true, true, false}, run_extract_mode, nullptr},
    {MODE_FIND, nullptr, {true, false, false, true}, run_find, nullptr},
    {MODE_LIST, nullptr, {true, false, false, true}, run_list, nullptr},
    {MODE_STAGE, nullptr, {true, false, false, false}, run_stage, nullptr},
    {MODE_MOUNT, nullptr, {true, false, false, true}, run_mount_mode, nullptr},
    {MODE_REPAIR, nullptr, {true, true, true, false}, run_repair, nullptr},
};

} // namespace

int lotsplit_archive_main(int argc, char *argv[])
{
	// A reader of standard output that went away is a failure to report,
	// not a silent death in the middle of an archive; a write past the
	// file-size limit fails its archive ("File too large") like a full disk.
	if (signal(SIGPIPE, SIG_IGN) == SIG_ERR || signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
		report_errno(errno, "signal");
		return 1;
	}

	options o;
	int status = 0;
	if (!parse_options(argc, argv, o, status))
		return status;
	if (o.json)
		drop_lines();
	const mode_entry *m = nullptr;
	for (const mode_entry &e : modes)
		if (e.run == o.run)
			m = &e;
	if (!m)
		return 1;
	if (m->reads) {
		set_view v;
		if (!set_open(o, m->needs, v)) {
			if (o.json && m->json)
				say_json(m->json, {}, false);
			return 1;
		}
		return m->reads(o, v);
	}
	set_form form;
	if (!resolve_form(o, false, form)) {
		if (o.json && m->json)
			say_json(m->json, {}, false);
		return 1;
	}
	return m->writes(o, form);
}
