// The progress report: a status line on the console and, with -progress, a key=value
// block per report for programs that follow the transcode. Runs on main's thread only;
// everything it reads from the worker threads is atomic.
#include "korvex/korvex_progress.h"

#include <cstdio>

#include "korvex/korvex.h"
#include "korvex/korvex_enc.h"
#include "korvex/korvex_filter.h"
#include "korvex/korvex_mux.h"

#include "tqformat/tqio.h"
#include "tqutil/checked_math.h"
#include "tqutil/bprint.h"
#include "tqutil/common.h"
#include "tqutil/error.h"
#include "tqutil/log.h"

namespace {

// Composes every report in two forms side by side, a console line and a block of key=value lines,
// and writes those that are wanted. print_progress_report first decides whether a report is due,
// then gathers its input and has progress_report_compose append streams, position and rates to
// both buffers in that order. Composing depends on the input record and the streams it points to.
// What must last between reports, such as the last report time and the -copyts origin, sits in one
// ReportState that progress_report_reset clears.
constexpr int64_t US_PER_SECOND = 1000000;

// A last_report_time of -1 means the period has not started. printed becomes 1 after the first
// report and ends the wait for headers, and first_copied_pts is set at most once until a reset.
struct ReportState {
    int64_t last_report_time = -1;
    int printed = 0;
    int64_t first_copied_pts = NO_TIMESTAMP;
};
ReportState report;

// The quality scale of packets: 118 units per quantiser step.
constexpr float QUALITY_SCALE = 118.0f;

// The few values of other units' records the report reads, each in one place.
int stream_last_quality(const OutputStream *ost) { return ost->last_packet_quality.load(); }

// Without an output filter both counters are left untouched, so the caller must have initialised
// them.
void stream_frame_totals(const OutputStream *ost, uint64_t *dup, uint64_t *drop)
{
    if (!ost->output_filter)
        return;
    *dup = ost->output_filter->fps.nb_frames_dup.load();
    *drop = ost->output_filter->fps.nb_frames_drop.load();
}

// Carries the first video stream's frame totals from compose_streams to compose_rates; the zeros
// stand when that stream has no filter.
struct VideoSummary {
    uint64_t dup = 0, drop = 0;
};

// The first video stream supplies the frame count, fps and dup/drop totals; later ones add just
// their quality. Streams of other types are skipped.
void compose_streams(const ProgressReportInput *in, float t, TQBPrint *console, TQBPrint *progress, VideoSummary *v)
{
    int first_video = 1;
    for (int i = 0; i < in->nb_files; i++) {
        const OutputFile *of = in->files[i];
        for (int j = 0; j < of->nb_streams; j++) {
            const OutputStream *ost = of->streams[j];
            if (ost->type != TQMEDIA_TYPE_VIDEO)
                continue;
            // A stored quality of 236 shows as 2.0. A stream without an encoder has no quality and
            // shows -1.0.
            float q = ost->enc ? stream_last_quality(ost) / QUALITY_SCALE : -1.0f;
            if (!first_video) {
                tq_bprintf(console, "q=%2.1f ", q);
                tq_bprintf(progress, "stream_%d_%d_q=%.1f\n", of->index, ost->index, q);
                continue;
            }
            first_video = 0;
            long long frames = ost->packets_muxed.load();
            // Within the first second fps is reported as 0, which avoids a division by zero and
            // wild early figures.
            float fps = t > 1 ? frames / t : 0;
            // The decimal is dropped from 9.95 up, where rounding would widen the field: 9.94
            // prints as "9.9" and 9.96 as " 10".
            tq_bprintf(console, "frame=%5lld fps=%3.*f q=%3.1f ", frames, fps < 9.95 ? 1 : 0, fps, q);
            tq_bprintf(progress, "frame=%lld\n", frames);
            tq_bprintf(progress, "fps=%.2f\n", fps);
            tq_bprintf(progress, "stream_%d_%d_q=%.1f\n", of->index, ost->index, q);
            if (in->is_last)
                tq_bprintf(console, "L");
            stream_frame_totals(ost, &v->dup, &v->drop);
        }
    }
}

// The sign is kept apart because zero hours cannot carry it: half a second before zero prints as
// -00:00:00.50.
struct ClockParts {
    const char *sign;
    long long hours;
    int minutes, seconds;
    int64_t micros;  // below one second
};

ClockParts clock_parts(int64_t pts)
{
    // |INT64_MIN| does not fit; the magnitude is taken unsigned.
    uint64_t u = pts < 0 ? 0 - (uint64_t)pts : (uint64_t)pts;
    // For example -3723450000 gives "-", 1 h, 2 min, 3 s and 450000 micros, printed on the console
    // as -01:02:03.45.
    return {pts < 0 ? "-" : "", (long long)(u / (3600 * (uint64_t)US_PER_SECOND)), (int)((u / 60000000) % 60),
            (int)((u / US_PER_SECOND) % 60), (int64_t)(u % US_PER_SECOND)};
}

// Size, position and bitrate.
void compose_position(const ProgressReportInput *in, TQBPrint *console, TQBPrint *progress)
{
    const int64_t pts = in->pts;
    const int64_t size = in->total_size;
    const ClockParts c = clock_parts(pts);
    // pts / 1000 is in milliseconds, and bits per millisecond equal kbit/s: 1000000 bytes at pts
    // 8000000 give 8000000 / 8000 = 1000. A negative position makes the result negative, which
    // prints as N/A like the -1 mark.
    double bitrate = size >= 0 && pts != 0 && pts != NO_TIMESTAMP ? size * 8 / (pts / 1000.0) : -1;

    if (size < 0)
        tq_bprintf(console, "size=N/A time=");
    else
        tq_bprintf(console, "size=%8.0fKiB time=", size / 1024.0);
    if (pts == NO_TIMESTAMP)
        tq_bprintf(console, "N/A ");
    else
        tq_bprintf(console, "%s%02lld:%02d:%02d.%02d ", c.sign, c.hours, c.minutes, c.seconds,
                   (int)(c.micros / 10000));

    if (bitrate < 0) {
        tq_bprintf(console, "bitrate=N/A");
        tq_bprintf(progress, "bitrate=N/A\n");
    } else {
        tq_bprintf(console, "bitrate=%6.1fkbits/s", bitrate);
        tq_bprintf(progress, "bitrate=%6.1fkbits/s\n", bitrate);
    }
    if (size < 0)
        tq_bprintf(progress, "total_size=N/A\n");
    else
        tq_bprintf(progress, "total_size=%lld\n", (long long)size);
    if (pts == NO_TIMESTAMP) {
        tq_bprintf(progress, "out_time_us=N/A\nout_time_ms=N/A\nout_time=N/A\n");
    } else {
        tq_bprintf(progress, "out_time_us=%lld\n", (long long)pts);
        tq_bprintf(progress, "out_time_ms=%lld\n", (long long)pts);
        tq_bprintf(progress, "out_time=%s%02lld:%02d:%02d.%06d\n", c.sign, c.hours, c.minutes, c.seconds,
                   (int)c.micros);
    }
}

// Frame totals, speed and the time spent.
void compose_rates(const ProgressReportInput *in, double t, TQBPrint *console, TQBPrint *progress,
                   const VideoSummary *v)
{
    // Seconds of output per second of wall time: 10 s written in 4 s give 2.5. A negative position
    // also ends up as N/A.
    double speed = in->pts != NO_TIMESTAMP && t != 0 ? (in->pts / 1e6) / t : -1;
    if (v->dup || v->drop)
        tq_bprintf(console, " dup=%llu drop=%llu", (unsigned long long)v->dup, (unsigned long long)v->drop);
    // Written even when zero, unlike on the console, so a reader finds both keys in each block.
    tq_bprintf(progress, "dup_frames=%llu\n", (unsigned long long)v->dup);
    tq_bprintf(progress, "drop_frames=%llu\n", (unsigned long long)v->drop);

    if (speed < 0) {
        tq_bprintf(console, " speed=N/A");
        tq_bprintf(progress, "speed=N/A\n");
    } else {
        tq_bprintf(console, " speed=%4.3gx", speed);
        tq_bprintf(progress, "speed=%4.3gx\n", speed);
    }

    long long s = (long long)t;
    // Truncates rather than rounds: t = 75.5 leaves 0.5, then 500, then 50, and prints 0:01:15.50.
    int hundredths = (int)((t - s) * 1000) / 10;
    tq_bprintf(console, " elapsed=%lld:%02d:%02d.%02d", s / 3600, (int)((s / 60) % 60), (int)(s % 60), hundredths);
}

// Periodic reports wait for every header and then come at most once per -stats_period.
bool periodic_report_due(int64_t now)
{
    if (report.last_report_time == -1)
        report.last_report_time = now;
    // Skipped until something has been printed, so the first report need not wait out a period.
    if (report.printed && now - report.last_report_time < runtime_settings.stats_period)
        return false;
    // Refusing here leaves last_report_time alone; the report comes on the first call after the
    // last header is written.
    if (!report.printed && nb_output_headers_written.load() < nb_output_files)
        return false;
    report.last_report_time = now;
    return true;
}

// With -copyts the clock starts at the first timestamp seen, not at zero.
int64_t report_timestamp(int64_t pts)
{
    if (!runtime_settings.copyts)
        return pts;
    // Timestamps of 0 and 1 do not fix the origin. If the first larger one is 5000000, a later
    // 7500000 is reported as 2500000.
    if (report.first_copied_pts == NO_TIMESTAMP && pts != NO_TIMESTAMP && pts > 1)
        report.first_copied_pts = pts;
    if (report.first_copied_pts == NO_TIMESTAMP || pts == NO_TIMESTAMP)
        return pts;
    return tq_ts_sat_sub(pts, report.first_copied_pts);
}

// The carriage return lets the next report overwrite this one, and the four spaces cover the tail
// of a slightly longer line. With stats at 1 and a log level below INFO the line goes straight to
// stderr, since the log would filter it out.
void write_console_line(const TQBPrint *console, int is_last)
{
    const char end = is_last ? '\n' : '\r';
    if (runtime_settings.stats == 1 && tq_log_get_level() < LOG_LEVEL_INFO)
        fprintf(stderr, "%s    %c", console->str, end);
    else
        tq_log(nullptr, LOG_LEVEL_INFO, "%s    %c", console->str, end);
    fflush(stderr);
}

void write_progress_block(TQBPrint *progress, int is_last)
{
    // A reference, so that the close below acts on the setting itself and not on a local copy.
    TQIOContext *&out = runtime_settings.progress_output;
    // Must stay the last key, as it marks the end of the block.
    tq_bprintf(progress, "progress=%s\n", is_last ? "end" : "continue");
    // Only what the buffer holds is written should it have failed to grow.
    unsigned len = progress->len < progress->size ? progress->len : progress->size - 1;
    tqio_write(out, (const uint8_t *)progress->str, (int)len);
    // Flushed per block, so that a program following along sees each report when it is made.
    tqio_flush(out);
    if (!is_last)
        return;
    int ret = tqio_closep(&out);
    if (ret < 0) {
        char err[128];
        tq_strerror(ret, err, sizeof(err));
        tq_log(nullptr, LOG_LEVEL_ERROR, "Error closing progress log, loss of information possible: %s\n", err);
    }
}

}  // namespace

void progress_report_compose(const ProgressReportInput *in, TQBPrint *console, TQBPrint *progress)
{
    double t = in->elapsed_us / 1000000.0;
    VideoSummary v;
    // Has to run before compose_rates, which reads the totals this fills in.
    compose_streams(in, (float)t, console, progress, &v);
    compose_position(in, console, progress);
    compose_rates(in, t, console, progress, &v);
}

void progress_report_reset(void) { report = ReportState(); }

void print_progress_report(int is_last, int64_t timer_start, int64_t now, int64_t transcode_ts)
{
    // The size covers the first output alone, even when there are several; with no output it is -1
    // and prints as N/A.
    int64_t total_size = nb_output_files > 0 ? output_file_size(output_files[0]) : -1;
    // The final report passes even with statistics off, and then still goes to the log.
    if (!runtime_settings.stats && !is_last && !runtime_settings.progress_output)
        return;
    // Checked after the test above because it updates the report clock. The final report bypasses
    // both the period and the wait for headers.
    if (!is_last && !periodic_report_due(now))
        return;

    // report_timestamp may fix the -copyts origin, so this happens only for reports that are
    // really produced.
    ProgressReportInput in = {is_last, now - timer_start, report_timestamp(transcode_ts), total_size,
                              output_files, nb_output_files};
    TQBPrint console, progress;
    // The buffers grow: a block cut at a fixed size would lose its "progress=" line, which
    // readers wait for, as soon as an output has enough video streams.
    tq_bprint_init(&console, 0, TQ_BPRINT_SIZE_UNLIMITED);
    tq_bprint_init(&progress, 0, TQ_BPRINT_SIZE_UNLIMITED);
    progress_report_compose(&in, &console, &progress);

    if (runtime_settings.stats || is_last)
        write_console_line(&console, is_last);
    if (runtime_settings.progress_output)
        write_progress_block(&progress, is_last);
    tq_bprint_finalize(&console, nullptr);
    tq_bprint_finalize(&progress, nullptr);
    report.printed = 1;
}
