// Dispositions of an output's streams: copied from the inputs, replaced by -disposition, and
// a default stream chosen per media type when the user gave none.
#include "korvex/korvex_input.h"
#include "korvex/korvex_mux.h"
#include "korvex/korvex_mux_init.h"
#include "korvex/korvex_opt.h"
#include "tqformat/tqformat.h"
#include "tqutil/error.h"
#include "tqutil/opt.h"

#include <new>

int output_dispositions_apply(OutputFile *of, const FileOptions *o)
{
    TQFormatContext *oc = of->muxer_context;
    int nb_of_type[TQMEDIA_TYPE_NB] = {};
    bool have_default[TQMEDIA_TYPE_NB] = {};
    bool any_given = false;
    const char **given = new (std::nothrow) const char *[of->nb_streams ? of->nb_streams : 1]();
    if (!given)
        return TQERROR(ENOMEM);

    for (int i = 0; i < of->nb_streams; i++) {
        OutputStream *ost = of->streams[i];
        ost->st->disposition = 0;
        bool typed = ost->type >= 0 && ost->type < TQMEDIA_TYPE_NB;
        if (typed)
            nb_of_type[ost->type]++;
        stream_option_get_string(ost, &o->disposition, oc, ost->st, &given[i]);
        any_given |= given[i] != nullptr;
        if (ost->ist) {
            ost->st->disposition = ost->ist->st->disposition;
            if (typed && (ost->st->disposition & TQ_DISPOSITION_DEFAULT))
                have_default[ost->type] = true;
        }
    }

    int ret = 0;
    if (any_given) {
        for (int i = 0; i < of->nb_streams && ret >= 0; i++)
            if (given[i])
                ret = tq_opt_set(of->streams[i]->st, "disposition", given[i], 0);
    } else {
        // With several streams of a type, players need one marked default to pick; an
        // attached picture is never the one to play.
        for (int i = 0; i < of->nb_streams; i++) {
            OutputStream *ost = of->streams[i];
            if (ost->type < 0 || ost->type >= TQMEDIA_TYPE_NB || nb_of_type[ost->type] < 2 ||
                have_default[ost->type] || (ost->st->disposition & TQ_DISPOSITION_ATTACHED_PIC))
                continue;
            ost->st->disposition |= TQ_DISPOSITION_DEFAULT;
            have_default[ost->type] = true;
        }
    }
    delete[] given;
    return ret;
}
