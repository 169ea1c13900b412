// The inputs of a batch: the files named and, with -r, the files of the
// directories named, in a fixed order (names sorted in each directory), each
// with the file that its conversion writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/options.h"

namespace hkcli {

struct job {
    std::string path;         // as shown in messages; "-" for standard input
    std::string destination;  // the file written; empty: the run's stream, or none
    std::uint64_t size = 0;   // bytes, as the walk saw them
};

struct job_list {
    std::vector<job> jobs;
    bool trouble = false;  // something named could not be walked or placed
};

// Walks what the command line names. What is skipped (special files, links
// out of the trees, a second name of a file converted in place) is said on
// standard error as it is met.
job_list list_jobs(const options& opts);

}  // namespace hkcli
