// lotsplit-archive: the command line, read once into the options, and the
// mode it asks for.
#include "lotsplit_archive.h"

#include "browse.h"
#include "extract.h"
#include "hosts.h"
#include "json.h"
#include "manifest.h"
#include "mount.h"
#include "parse_options.h"
#include "report.h"
#include "select.h"
#include "set_record.h"
#include "slurm.h"
#include "stage.h"
#include "verify.h"
#include "write.h"

#include <cerrno>
#include <csignal>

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
	if (o.run == MODE_VERIFY || o.run == MODE_EXTRACT)
		manifest_in_place(o);
	if (!take_record(o)) {
		if (o.json)
			say_json(o.run == MODE_PLAN      ? "plan"
			         : o.run == MODE_VERIFY  ? "verify"
			         : o.run == MODE_EXTRACT ? "extract"
			                                 : "write",
			         {}, false);
		return 1;
	}
	switch (o.run) {
	case MODE_WRITE:
	case MODE_PLAN:
		return run_write(o);
	case MODE_ONLY:
		return run_only(o);
	case MODE_GATHER:
		return run_gather(o);
	case MODE_HOSTS:
		return run_hosts(o);
	case MODE_SLURM:
		return run_slurm(o);
	case MODE_VERIFY:
		return run_verify(o);
	case MODE_EXTRACT:
		return o.select.empty() ? run_extract(o) : run_select(o);
	case MODE_FIND:
		return run_find(o);
	case MODE_LIST:
		return run_list(o);
	case MODE_STAGE:
		return run_stage(o);
	case MODE_MOUNT:
		return run_mount(o);
	}
	return 1;
}
