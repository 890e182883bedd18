/*
 * Formats a GPX document as text on an open stream. The header leaves the track and its segment
 * open, any number of points follow, and the footer closes both, so the calls must come in that
 * order on one stream. Point times pass through the UTC formatter, and a time it cannot convert
 * leaves an empty time element.
 */
#include "gpx_writer.h"

#include <cmath>
#include <cstring>
#include <ctime>

void write_gpx_header(FILE *out)
{
    fputs("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
          "<gpx creator=\"trackmelder\" version=\"1.1\" xmlns=\"http://www.topografix.com/GPX/1/1\""
          " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
          " xsi:schemaLocation=\"http://www.topografix.com/GPX/1/1 http://www.topografix.com/GPX/1/1/gpx.xsd\">\n"
          "  <trk>\n"
          "    <name>Untitled</name>\n"
          "    <trkseg>\n",
          out);
}

void gpx_time_text(double time, char *text, size_t size)
{
    if (!text || size == 0)
        return;
    text[0] = 0;
    // Beyond this a time cannot be broken into a calendar date; the text stays empty.
    if (!std::isfinite(time) || std::fabs(time) > 1e15)
        return;
    // Rounding down keeps the fraction non-negative before 1970 too: -0.25 becomes second -1 plus
    // 750 ms.
    double whole = std::floor(time);
    char millis[32];
    // A time of 12.9996 gives 999.6 ms, printed as 1000, which the next test carries over to
    // 13.000.
    snprintf(millis, sizeof millis, "%03.0f", (time - whole) * 1000);
    if (strcmp(millis, "1000") == 0) {
        // A fraction that rounds to a full second belongs to the next second.
        whole += 1;
        strcpy(millis, "000");
    }
    time_t seconds = time_t(whole);
    struct tm utc;
    if (!gmtime_r(&seconds, &utc))
        return;
    size_t n = strftime(text, size, "%Y-%m-%dT%H:%M:%S", &utc);
    if (n == 0)
        return;
    snprintf(text + n, size - n, ".%sZ", millis);
}

void write_gpx_track_point(FILE *out, double latitude, double longitude, double elevation, double time)
{
    char text[256];
    gpx_time_text(time, text, sizeof text);
    fprintf(out,
            "      <trkpt lat=\"%f\" lon=\"%f\">\n"
            "        <ele>%f</ele>\n"
            "        <time>%s</time>\n"
            "      </trkpt>\n",
            latitude, longitude, elevation, text);
}

void write_gpx_footer(FILE *out) { fputs("    </trkseg>\n  </trk>\n</gpx>", out); }
