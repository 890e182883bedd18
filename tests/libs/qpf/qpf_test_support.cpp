/*
 * Gives the tests one shared plug-in repository, scratch files and reference pictures. The first
 * request for the repository fills a temporary folder with links and unusable files, passes it to
 * the factory and leaves its removal to process exit; later requests get what the factory already
 * holds. Rendering through a consumer goes by way of a scratch file that is read back and deleted.
 */
#include "qpf_test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {
// Global so that the exit handler, which takes no arguments, can find it.
std::string folder;

void remove_folder()
{
    std::error_code ec;
    // The error_code form does not throw on a file system error, which would end the process from
    // an exit handler. Links are removed without touching their targets.
    std::filesystem::remove_all(folder, ec);
}

bool exists(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}
} // namespace

qpf_repository test_repository()
{
    if (qpf_repository r = qpf_factory_repository())
        return r;
    char pattern[] = "/tmp/qpf_test_XXXXXX";
    folder = mkdtemp(pattern);
    // Registered only once the folder name is set.
    atexit(remove_folder);
    std::filesystem::create_directory(folder + "/frei0r");
    symlink(KX_BINARY_DIR "/test-plugins/probe0r.so", (folder + "/probe0r.so").c_str());
    if (exists(KX_BINARY_DIR "/plugins/chromalag0r.so"))
        symlink(KX_BINARY_DIR "/plugins/chromalag0r.so", (folder + "/frei0r/chromalag0r.so").c_str());
    // Not plug-ins: skipped without harm.
    symlink(KX_BINARY_DIR "/test-plugins/noupdate0r.so", (folder + "/noupdate0r.so").c_str());
    std::ofstream(folder + "/broken.so") << "not a library";
    std::ofstream(folder + "/bad name.so") << "";
    return qpf_factory_init(folder.c_str());
}

bool chromalag_available()
{
    return exists(KX_BINARY_DIR "/plugins/chromalag0r.so");
}

std::string temp_path(const std::string& name)
{
    // The process id keeps test programs that run at the same time from sharing a file.
    return std::string("/tmp/qpf_test_") + std::to_string(getpid()) + "_" + name;
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string render_through_consumer(qpf_producer producer, qpf_profile profile, int count)
{
    std::string out = temp_path("render.raw");
    qpf_consumer c = qpf_factory_consumer(profile, "rawvideo", out.c_str());
    qpf_properties_set_int(qpf_consumer_properties(c), "real_time", 0);
    // The out point is inclusive, so count - 1 makes the consumer stop after exactly count frames.
    qpf_producer_set_in_and_out(producer, 0, count - 1);
    qpf_producer_seek(producer, 0);
    qpf_consumer_connect(c, qpf_producer_service(producer));
    qpf_consumer_start(c);
    while (!qpf_consumer_is_stopped(c))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Closed before the file is read back.
    qpf_consumer_close(c);
    std::string bytes = slurp(out);
    unlink(out.c_str());
    return bytes;
}

std::vector<unsigned char> pattern_bytes(int width, int height, int position)
{
    std::vector<unsigned char> f(size_t(width) * height * 4);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            unsigned char* p = &f[(size_t(y) * width + x) * 4];
            // The cast wraps at 256: x = 15 at position 20 gives 260, stored as 4.
            p[0] = (unsigned char)(x * 16 + position);
            p[1] = (unsigned char)(y * 16);
            p[2] = (unsigned char)(position * 8);
            p[3] = 255;
        }
    return f;
}

// The window system keeps a little memory for the life of the process once video started
// (the layer never tears it down while a consumer might still read events).
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libSDL2-2.0.so\nleak:libdbus-1.so\n";
}
