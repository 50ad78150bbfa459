// Writes the manual page tarnel(1) from its source text, filling in the
// lists of file types and effects from the registries, so the page always
// names exactly the handlers the program has. Descriptions come from a
// table of one line per handler; a handler without one is listed with its
// names and usage alone.
//
//   make_manual TEMPLATE HANDLERS VERSION > tarnel.1
#include "registry.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

namespace
{

using descriptions = std::map<std::string, std::string>;

// "kind<TAB>name<TAB>text"-style lines: kind and name separated by a
// blank, the text after a tab; '#' starts a comment line.
void read_descriptions(const char *path, descriptions &formats, descriptions &effects)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        size_t blank = line.find(' '), tab = line.find('\t');
        if (blank == std::string::npos || tab == std::string::npos || tab < blank)
            continue;
        std::string kind = line.substr(0, blank);
        std::string name = line.substr(blank + 1, tab - blank - 1);
        (kind == "format" ? formats : effects)[name] = line.substr(tab + 1);
    }
}

// Text for roff: backslashes escaped, and no line may start a request.
std::string roff_text(const std::string &text)
{
    std::string out;
    bool line_start = true;
    for (char c : text) {
        if (line_start && (c == '.' || c == '\''))
            out += "\\&";
        if (c == '\\')
            out += "\\e";
        else
            out += c;
        line_start = c == '\n';
    }
    return out;
}

// Continuation lines of a usage text are indented to stand under the text
// after "Usage: "; without that prefix they lose the same indent.
std::string unindent(const std::string &text, size_t width)
{
    std::string out;
    size_t start = 0;
    for (size_t end; start <= text.size(); start = end + 1) {
        end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (start > 0) {
            size_t blanks = line.find_first_not_of(' ');
            line.erase(0, std::min(width, blanks == std::string::npos ? line.size() : blanks));
            out += '\n';
        }
        out += line;
    }
    return out;
}

void list_formats(std::ostream &out, const descriptions &text)
{
    for (const format_handler *const *h = format_list; *h; h++) {
        const char *const *names = (*h)->names;
        out << ".TP\n.B " << names[0] << "\n";
        for (const char *const *alias = names + 1; *alias; alias++)
            out << (alias == names + 1 ? "Also named \\fB" : ", \\fB") << *alias << "\\fR"
                << (alias[1] ? "" : ".\n");
        auto found = text.find(names[0]);
        out << (found != text.end() ? found->second : std::string("File type ") + names[0] + ".")
            << "\n";
    }
}

void list_effects(std::ostream &out, const descriptions &text)
{
    for (const effect_handler *const *h = effect_list; *h; h++) {
        out << ".TP\n.B " << (*h)->name << "\n";
        auto found = text.find((*h)->name);
        if (found != text.end())
            out << found->second << "\n";
        // The usage line as --help-effect shows it, without its "Usage: ".
        std::string usage = (*h)->usage ? (*h)->usage : "";
        size_t after = usage.find("Usage: ");
        if (after != std::string::npos)
            usage = unindent(usage.substr(after + 7), 7);
        out << ".RS\n.nf\n" << roff_text(usage) << "\n.fi\n.RE\n";
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::cerr << "usage: make_manual TEMPLATE HANDLERS VERSION\n";
        return 2;
    }
    descriptions formats, effects;
    read_descriptions(argv[2], formats, effects);
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "make_manual: cannot read " << argv[1] << "\n";
        return 2;
    }
    std::ostringstream page;
    std::string line;
    while (std::getline(in, line)) {
        if (line == "@FORMATS@")
            list_formats(page, formats);
        else if (line == "@EFFECTS@")
            list_effects(page, effects);
        else {
            for (size_t at; (at = line.find("@VERSION@")) != std::string::npos;)
                line.replace(at, 9, argv[3]);
            page << line << "\n";
        }
    }
    std::cout << page.str();
    return std::cout.good() ? 0 : 1;
}
