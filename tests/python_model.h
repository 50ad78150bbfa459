// Running the small Python models some format tests compare against: the
// script gets its input on the standard input and answers on the standard
// output. The interpreter of the system's packages is preferred, as it has
// numpy; a test skips when there is none.
#pragma once

#include "support.h"

#include <string>
#include <unistd.h>

inline std::string python_interpreter()
{
    for (const char *path : {"/usr/bin/python3", "/usr/local/bin/python3"})
        if (access(path, X_OK) == 0)
            return path;
    return "";
}

// Runs the script with its arguments; status and messages in the result.
inline run_result run_python(const std::string &script, const std::vector<std::string> &args,
                             const std::string &input = "")
{
    std::vector<std::string> argv{python_interpreter(), "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, input);
}

#define SKIP_WITHOUT_PYTHON()                                                                      \
    do {                                                                                           \
        if (python_interpreter().empty())                                                          \
            GTEST_SKIP() << "no python3 interpreter";                                              \
    } while (0)
