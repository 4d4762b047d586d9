// What the modes make of the options.
#include "options.h"

#include <unistd.h>

// Only `max_size` is read from `o`; the rest comes from `form`, and newc or no compression adds no
// word.
std::vector<std::string> one_list_words(const options &o, const set_form &form)
{
	std::vector<std::string> words;
	if (form.dereference)
		words.push_back("-L");
	// 0 is a limit too and is passed on; -1 means not given.
	if (o.max_size >= 0)
		words.push_back("--max-size=" + std::to_string(o.max_size));
	if (form.compress != FILTER_NONE)
		words.push_back(std::string("--compress=") + filter_of(form.compress).word);
	if (form.format != FORMAT_NEWC)
		words.push_back(std::string("--format=") + format_word(form.format));
	return words;
}

unsigned processor_count()
{
	long n = sysconf(_SC_NPROCESSORS_ONLN);
	// sysconf returns -1 on failure, which the cast would turn into a huge count.
	return n > 0 ? static_cast<unsigned>(n) : 1;
}

unsigned job_count(const options &o)
{
	return o.jobs ? o.jobs : processor_count();
}
