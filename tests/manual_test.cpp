// The manual page: it renders without warnings and names every registered
// file type and effect, each with its description.
#include "registry.h"
#include "support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace
{

// The names the page gives as ".B name" entries of its lists.
std::set<std::string> listed_names(const std::string &page)
{
    // ".B vol gain" yields "vol". Without a second space find returns npos, the length becomes
    // huge, and substr takes the rest of the line.
    std::set<std::string> names;
    std::istringstream in(page);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(".B ", 0) == 0)
            names.insert(line.substr(3, line.find(' ', 3) - 3));
    return names;
}

// Collects the names from lines of the form kind, space, name, tab, description. If the file
// cannot be opened the set is empty, and the lookups in the handler test then fail by name.
std::set<std::string> described_names(const std::string &kind)
{
    std::set<std::string> names;
    std::ifstream in(std::string(TARNEL_SOURCE_DIR) + "/man/handlers.txt");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(kind + " ", 0) == 0)
            names.insert(line.substr(kind.size() + 1, line.find('\t') - kind.size() - 1));
    return names;
}

} // namespace

TEST(Manual, RendersWithoutWarnings)
{
    // -ww turns on all warnings and -z drops the rendered page, so whatever arrives on the error
    // stream is a complaint about the manual's source.
    run_result r = run_program({"/usr/bin/groff", "-man", "-Tutf8", "-ww", "-z", TARNEL_MANUAL});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

TEST(Manual, ListsAndDescribesEveryHandler)
{
    std::set<std::string> listed = listed_names(read_file(TARNEL_MANUAL));
    std::set<std::string> formats = described_names("format");
    std::set<std::string> effects = described_names("effect");
    // Both handler lists end with a null pointer. For a format only the first name must be listed
    // and described; its other names are not checked.
    for (const format_handler *const *h = format_list; *h; h++) {
        EXPECT_TRUE(listed.count((*h)->names[0])) << (*h)->names[0];
        EXPECT_TRUE(formats.count((*h)->names[0])) << "no description of " << (*h)->names[0];
    }
    for (const effect_handler *const *h = effect_list; *h; h++) {
        EXPECT_TRUE(listed.count((*h)->name)) << (*h)->name;
        EXPECT_TRUE(effects.count((*h)->name)) << "no description of " << (*h)->name;
    }
}

TEST(Manual, ShowsEffectUsageAsHelpEffectDoes)
{
    std::string page = read_file(TARNEL_MANUAL);
    // The page shows the usage line without the "Usage: " prefix that the effect's own message
    // carries.
    EXPECT_NE(page.find("vol gain [ type [ limitergain ] ]"), std::string::npos);
    EXPECT_EQ(page.find("Usage: vol"), std::string::npos);
}
