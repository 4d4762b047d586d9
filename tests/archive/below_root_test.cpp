// Tests of what the writer reads: the root of the set and the paths below
// it, whatever a list says.
#include "archive/cpio_check.h"

#include "set_root.h"

namespace
{

// Where the root and a line lie, by their spelling alone.
struct Placed {
	const char *root;
	const char *line;
	root_place place;
	const char *rel;
};

TEST(RootPlace, BySpelling)
{
	const Placed cases[] = {
	    {"t", "t", BELOW_ROOT, ""},
	    {"t", "t/a", BELOW_ROOT, "a"},
	    {"t", "t/a/b", BELOW_ROOT, "a/b"},
	    {"t", "t//a", BELOW_ROOT, "a"},
	    {"t", "t/..a", BELOW_ROOT, "..a"},
	    {"t", "t/a\n/etc/shadow", BELOW_ROOT, "a\n/etc/shadow"},
	    {"t", "t-other/a", OUTSIDE_ROOT, ""},
	    {"t", "tt", OUTSIDE_ROOT, ""},
	    {"t", "/t/a", OUTSIDE_ROOT, ""},
	    {"t", "", OUTSIDE_ROOT, ""},
	    {"t", "t/../a", DOTDOT_IN_PATH, "../a"},
	    {"t", "t/a/..", DOTDOT_IN_PATH, "a/.."},
	    {"/", "/", BELOW_ROOT, ""},
	    {"/", "/etc/shadow", BELOW_ROOT, "etc/shadow"},
	    {"/", "etc/shadow", OUTSIDE_ROOT, ""},
	    {".", ".", BELOW_ROOT, ""},
	    {".", "./a", BELOW_ROOT, "a"},
	    {".", "a", OUTSIDE_ROOT, ""},
	    {".", "../a", OUTSIDE_ROOT, ""},
	    {"../t", "../t/a", BELOW_ROOT, "a"},
	    {"/home/u/t", "/home/u/t/x", BELOW_ROOT, "x"},
	    {"/home/u/t", "/home/u/tx", OUTSIDE_ROOT, ""},
	    {"", "/etc/shadow", OUTSIDE_ROOT, ""},
	};
	for (const Placed &c : cases) {
		set_root root;
		root.path = c.root;
		std::string rel = "left over";
		EXPECT_EQ(place_of(root, c.line, rel), c.place) << c.root << " " << c.line;
		if (c.place != OUTSIDE_ROOT) {
			EXPECT_EQ(rel, c.rel) << c.root << " " << c.line;
		}
	}
}

} // namespace
