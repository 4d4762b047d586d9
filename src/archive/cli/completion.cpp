// Writes the bash completion of lotsplit-archive into FILE from the option
// table, at build time, so that the completion knows every option and its value as the
// parser does.
#include "option_table.h"

#include <cstdio>
#include <string>

namespace
{

// "-j | --jobs" for the rows whose value is `v`, or "" for none.
std::string names_taking(option_value v)
{
	// The result is the pattern of a bash case arm, so " | " parts the alternatives, the short
	// name ahead of its long one. Rows without a long name are left out.
	std::string out;
	for (size_t i = 0; i < option_row_count; i++) {
		const option_row &r = option_rows[i];
		// --repair=DIR completes its folder as --stage does.
		if (!r.name ||
		    (r.value != v && !(v == VALUE_FOLDER && r.value == VALUE_MAYBE_FOLDER)))
			continue;
		if (!out.empty())
			out += " | ";
		if (r.short_name)
			out += std::string("-") + static_cast<char>(r.short_name) + " | ";
		out += std::string("--") + r.name;
	}
	return out;
}

// Every option as it is typed, "--name=" where it takes a value after =, and
// the "--" after which the words go to sbatch, lines of about 80 columns.
std::string option_words()
{
	// The opening apostrophe starts one shell word that spans all the lines; compgen -W splits it
	// at blanks and newlines alike, so a line break also parts two options.
	std::string out, line = "'";
	auto add = [&](const std::string &word) {
		// The first line gets the smaller limit because the compgen command stands before it in
		// the script.
		if (line.size() + word.size() > (out.empty() ? 36u : 72u)) {
			out += line + "\n\t\t\t";
			line.clear();
		} else if (line != "'") {
			line += ' ';
		}
		line += word;
	};
	for (size_t i = 0; i < option_row_count; i++) {
		const option_row &r = option_rows[i];
		if (!r.name)
			continue;
		if (r.short_name)
			add(std::string("-") + static_cast<char>(r.short_name));
		// An optional value gives two words, "--repair" and "--repair=", since both forms can be
		// typed.
		if (r.value == VALUE_MAYBE_FOLDER)
			add(std::string("--") + r.name);
		add(std::string("--") + r.name + (r.value == VALUE_NONE ? "" : "="));
	}
	// Must come last: it adds the word -- together with the apostrophe that closes the list.
	add("--'");
	return out + line;
}

} // namespace

// Builds the whole script in memory, then writes it in one go. The fixed head leaves a case on
// $opt open, the two loops add its arms from the table, and the tail closes it and handles words
// that are no option's value.
int main(int argc, char *argv[])
{
	if (argc != 2) {
		fputs("usage: lotsplit-archive-completion FILE\n", stderr);
		return 1;
	}
	std::string s =
	    "# bash completion for lotsplit-archive                     -*- shell-script -*-\n"
	    "# Made from the companion's option table when it is built: the options and\n"
	    "# their words, the folders and files they take, and the master list.\n"
	    "\n"
	    "_lotsplit_archive()\n"
	    "{\n"
	    "\tlocal cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}\n"
	    "\tlocal word opt= prefix=\n"
	    "\tCOMPREPLY=()\n"
	    "\t# Everything after a -- goes to sbatch.\n"
	    "\tfor word in \"${COMP_WORDS[@]:1:COMP_CWORD-1}\"; do\n"
	    "\t\t[[ $word == -- ]] && return\n"
	    "\tdone\n"
	    "\t# The option whose value is being completed: --opt=VALUE in one word, or\n"
	    "\t# split at the = (as COMP_WORDBREAKS has it), or --opt VALUE.\n"
	    "\tif [[ $cur == --*=* ]]; then\n"
	    "\t\topt=${cur%%=*} prefix=${cur%%=*}= cur=${cur#*=}\n"
	    "\telif [[ $cur == = ]]; then\n"
	    "\t\topt=$prev cur=\n"
	    "\telif [[ $prev == = && $COMP_CWORD -ge 2 ]]; then\n"
	    "\t\topt=${COMP_WORDS[COMP_CWORD - 2]}\n"
	    "\telif [[ $prev == -* ]]; then\n"
	    "\t\topt=$prev\n"
	    "\tfi\n"
	    "\tcase $opt in\n";
	for (size_t i = 0; i < option_row_count; i++) {
		const option_row &r = option_rows[i];
		if (!r.name || r.value != VALUE_WORDS)
			continue;
		// compgen -P puts the prefix back: for --opt=ab, bash replaces the whole word, so each
		// candidate must begin with "--opt=" again. The row's words stand between apostrophes and
		// so must hold none.
		s += std::string("\t--") + r.name + ")\n" +
		     "\t\tmapfile -t COMPREPLY < <(compgen -P \"$prefix\" -W '" + r.words +
		     "' -- \"$cur\")\n\t\treturn\n\t\t;;\n";
	}
	struct kind {
		option_value value;
		const char *compgen; // null: nothing to complete
	};
	for (kind k :
	     {kind{VALUE_FOLDER, "-d"}, kind{VALUE_FILE, "-f"}, kind{VALUE_FREE, nullptr}}) {
		std::string names = names_taking(k.value);
		// An arm without a pattern would be a syntax error in bash.
		if (names.empty())
			continue;
		s += "\t" + names + ")\n";
		// A free value still gets its arm, with only a return, or the script would go on to offer
		// file names for it.
		if (k.compgen)
			s += std::string("\t\tcompopt -o filenames 2>/dev/null\n") +
			     "\t\tmapfile -t COMPREPLY < <(compgen -P \"$prefix\" " + k.compgen +
			     " -- \"$cur\")\n";
		s += "\t\treturn\n\t\t;;\n";
	}
	// Reached when no arm matched: a word with a leading dash completes to options, any other to
	// files such as the master list.
	s += "\tesac\n"
	     "\tif [[ $cur == -* ]]; then\n"
	     "\t\tmapfile -t COMPREPLY < <(compgen -W " +
	     option_words() +
	     " -- \"$cur\")\n"
	     "\t\t# An option that takes its value after = gets no space after it.\n"
	     "\t\t[[ ${#COMPREPLY[@]} == 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace "
	     "2>/dev/null\n"
	     "\t\treturn\n"
	     "\tfi\n"
	     "\tcompopt -o filenames 2>/dev/null\n"
	     "\tmapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
	     "}\n"
	     "complete -F _lotsplit_archive lotsplit-archive\n";
	FILE *out = fopen(argv[1], "w");
	if (!out) {
		perror(argv[1]);
		return 1;
	}
	bool ok = fputs(s.c_str(), out) >= 0;
	// fclose writes out what is still buffered, so a full disk may show only here; it comes first
	// in the test so that the file is closed even after a failed fputs.
	if (fclose(out) != 0 || !ok) {
		perror(argv[1]);
		return 1;
	}
	return 0;
}
