// Preset file search, the growth rule of the programs' arrays, and the display rotation.
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "cmdutils/cmdutils.h"
#include "tqutil/display.h"
#include "tqutil/mem.h"

// Formats a candidate path into the caller's buffer. A path that does not fit is skipped:
// opening it cut short could open a different file.
static bool set_candidate_path(char *filename, size_t size, const std::string &path)
{
    // The added 1 is the terminating NUL, so a buffer of size 0 takes no path.
    if (path.size() + 1 > size)
        return false;
    memcpy(filename, path.c_str(), path.size() + 1);
    return true;
}

static FILE *try_preset(char *filename, size_t size, const std::string &path)
{
    return set_candidate_path(filename, size, path) ? utf8_fopen_long_path(filename, "r") : nullptr;
}

// The caller closes the returned file. On success filename holds the path that was opened; on
// failure it may still hold the last candidate tried.
FILE *open_preset_file(char *filename, size_t filename_size, const char *preset_name, int is_path,
                       const char *codec_name)
{
    char *env_home = utf8_getenv_copy("HOME");
    char *env_datadir = utf8_getenv_copy("KORVEX_DATADIR");
    FILE *f = nullptr;
    if (filename_size)
        filename[0] = '\0';

    // A path is used as given, with no suffix added and no directories searched.
    if (is_path) {
        f = try_preset(filename, filename_size, preset_name);
    } else {
        char *progdir = get_program_directory();
        std::string progpresets = progdir ? std::string(progdir) + "/kxpresets" : std::string();
        // The third entry points into progpresets, which must therefore stay alive and unchanged
        // through the loop.
        const char *bases[] = {env_datadir, env_home, progdir ? progpresets.c_str() : nullptr};
        const char *subdirs[] = {"", "/.korvex", ""};
        for (int i = 0; i < 3 && !f; i++) {
            if (!bases[i])
                continue;
            std::string dir = std::string(bases[i]) + subdirs[i] + "/";
            // With HOME "/h", preset "fast" and codec "abc", this tries
            // "/h/.korvex/fast.kxpreset", then "/h/.korvex/abc-fast.kxpreset". An earlier
            // directory wins over a later one.
            f = try_preset(filename, filename_size, dir + preset_name + ".kxpreset");
            if (!f && codec_name)
                f = try_preset(filename, filename_size, dir + codec_name + "-" + preset_name + ".kxpreset");
        }
        tq_free(progdir);
    }
    tq_free(env_home);
    tq_free(env_datadir);
    return f;
}

int grow_zeroed_array(void *array, size_t elem_size, int *count, int new_count)
{
    if (new_count < 0 || !elem_size)
        return TQERROR(EINVAL);
    // Keeps the byte size below INT_MAX, so the multiplications further down cannot overflow.
    if ((size_t)new_count >= INT_MAX / elem_size) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Array too big.\n");
        return TQERROR(ERANGE);
    }
    // The array never shrinks; a smaller request succeeds and changes nothing.
    if (*count >= new_count)
        return 0;
    void **parray = (void **)array;
    uint8_t *tmp = (uint8_t *)tq_realloc(*parray, (size_t)new_count * elem_size);
    // The old array and count are still valid here, since both are updated only after success.
    if (!tmp)
        return TQERROR(ENOMEM);
    memset(tmp + (size_t)*count * elem_size, 0, (size_t)(new_count - *count) * elem_size);
    *parray = tmp;
    *count = new_count;
    return 0;
}

void *append_zeroed_element(void *array, int *count, size_t elem_size)
{
    void *elem = tq_mallocz(elem_size);
    if (!elem)
        return nullptr;
    // On failure only the new element is freed; those already in the array stay with it.
    if (tq_dynarray_add_nofree(array, count, elem) < 0) {
        tq_free(elem);
        return nullptr;
    }
    return elem;
}

double display_rotation_angle(const int32_t *displaymatrix)
{
    double theta = 0;
    if (displaymatrix) {
        double r = tq_display_rotation_get(displaymatrix);
        // A matrix that yields no angle is treated as no matrix, so NaN never reaches the
        // callers' rotation steps.
        if (std::isfinite(r))
            theta = -std::round(r);
    }
    // Brings the whole-degree angle into 0 to 359: a reading of 90 gives -90, floor yields -1, and
    // the result is 270.
    theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
    // 268 is within 2 degrees of 270 and passes silently; 267 warns but is still returned.
    if (std::fabs(theta - 90 * std::round(theta / 90)) > 2)
        tq_log(nullptr, LOG_LEVEL_WARNING,
               "Odd rotation angle.\nIf you want to help, please send a sample of this file to the maintainers of "
               "this program, together with the command line that showed this warning.\n");
    return theta;
}
