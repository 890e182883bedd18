#include "model_search.h"

#include <climits>
#include <unistd.h>

namespace {

// "models/x.bin" is looked for as "x.bin" inside the data folders.
std::string strip_models_folder(const std::string &name)
{
    const std::string folder = "models/";
    return name.compare(0, folder.size(), folder) == 0 ? name.substr(folder.size()) : name;
}

} // namespace

std::vector<std::string> model_candidates(const std::string &name, const std::string &program_dir)
{
    if (name.empty() || name[0] == '/')
        return {name};
    std::vector<std::string> places;
    if (!program_dir.empty()) {
        std::string leaf = strip_models_folder(name);
        places.push_back(program_dir + "/../models/" + leaf);
        places.push_back(program_dir + "/../share/kxsuite/models/" + leaf);
    }
    places.push_back(name);
    return places;
}

std::string program_directory()
{
    // Linux names the running program here; other systems need their own call.
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return "";
    std::string path(buf, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}
