// -stream_group: plain groups, the immersive-audio syntax, and "map=" copies of input
// groups, including values from the input that look like specification syntax.
#include <gtest/gtest.h>

#include <string>

#include "korvex/korvex_mux_init.h"
#include "korvex_mux_meta_fixture.h"
#include "tqformat/iamf_group.h"
#include "tqutil/bprint.h"
#include "tqutil/channel_layout.h"
#include "tqutil/dict.h"
#include "tqutil/error.h"
#include "tqutil/iamf.h"
#include "tqutil/opt.h"

namespace {

// Outcome of one run, with the log copied out so that it can be read after the output and the log
// capture are gone.
struct GroupRun {
    int ret;
    std::string log;
};

// Runs -stream_group with each of specs on a fresh output of two audio and one video
// stream; check(out) looks at the result when it succeeded.
template <typename Check>
GroupRun run_groups(std::initializer_list<const char *> specs, Check check)
{
    // Streams 0 and 1 are audio and 2 is video, so 3 is the first invalid stream index in a
    // specification.
    MetaOutput out{{AUDIO_STREAM, AUDIO_STREAM, VIDEO_STREAM}};
    MetaOptions mo;
    // The options are added in the order of specs, so the group made by the first one is what
    // stg=0 in a later one means.
    for (const char *s : specs)
        add_option(&mo.o.stream_group, "", s);
    MuxLogCapture cap;
    // The log starts empty and is filled in on the next line, because it can be read only once the
    // call has written it.
    GroupRun r{output_stream_group_add(out.of(), &mo.o), ""};
    r.log = cap.str();
    // out is destroyed when this function returns, so check must not keep pointers into the
    // context. A failed ASSERT in check leaves only check, and the caller still gets ret and log.
    if (r.ret >= 0)
        check(out.oc());
    return r;
}

// For specifications that are expected to fail, where there is no result to look at.
GroupRun run_groups(std::initializer_list<const char *> specs)
{
    return run_groups(specs, [](TQFormatContext *) {});
}

TEST(StreamGroups, PlainGroups)
{
    // The second group names no stream itself: stg=0 brings in the streams of the first group,
    // which must therefore come first.
    GroupRun r = run_groups({"type=tref:st=0:st=2:id=5:disposition=default", "type=lcevc:stg=0:lcevc_index=1"},
                            [](TQFormatContext *oc) {
                                ASSERT_EQ(oc->nb_stream_groups, 2u);
                                const TQStreamGroup *g = oc->stream_groups[0];
                                EXPECT_EQ(g->type, TQ_STREAM_GROUP_PARAMS_TREF);
                                EXPECT_EQ(g->id, 5);
                                EXPECT_EQ(g->disposition, TQ_DISPOSITION_DEFAULT);
                                ASSERT_EQ(g->nb_streams, 2u);
                                // st=2 is the second stream listed, so position 1 in the group
                                // holds output stream 2; the two indices are not the same thing.
                                EXPECT_EQ(g->streams[1], oc->streams[2]);
                                const TQStreamGroup *l = oc->stream_groups[1];
                                EXPECT_EQ(l->params.lcevc->lcevc_index, 1u);
                                EXPECT_EQ(l->nb_streams, 2u);  // the streams of group 0
                            });
    EXPECT_EQ(r.ret, 0) << r.log;
}

TEST(StreamGroups, SpecificationErrors)
{
    // log is only searched for within the output, so a case may give the part of a message that
    // matters. Since every case returns the same error code, this text is what tells the causes
    // apart.
    struct Case {
        const char *spec;
        const char *log;
    } cases[] = {
        {"st=0", "No type specified for Stream Group in \"st=0\"\n"},
        {"type=tile_grid", "Invalid group type \"tile_grid\"\n"},
        {"type=3", "Invalid group type \"3\"\n"},
        {"map=0=1", "Invalid group type \"3\"\n"},  // a tile grid cannot be made here
        {"type=tref:st=3", "Invalid stream index 3\n"},
        {"type=tref:st=1x", "Invalid stream index"},
        {"type=tref:stg=0", "Invalid stream group index 0\n"},
        {"type=tref:colour=red", "Unknown group key colour.\n"},
        {"type", "Error parsing group specification type\n"},
        {"map=0=0,layer=ch_layout=mono", "Unexpected extra parameters when mapping a stream group\n"},
        {"map=3=0", "Invalid input file index: 3.\n"},
        {"map=0=7", "Invalid input stream group index: 7.\n"},
        {"map=0=0x", "Invalid input stream group index: 0.\n"},
        {"type=iamf_audio_element:st=0", "No layer in audio element specification\n"},
        {"type=iamf_audio_element:st=0,layer=colour=1", "Unknown layer key colour.\n"},
        {"type=iamf_audio_element:st=0,layer=ch_layout", "Error parsing audio element specification ch_layout\n"},
        {"type=iamf_mix_presentation,mix=1", "No submix in mix presentation specification \"mix=1\"\n"},
        {"type=iamf_mix_presentation,submix=default_mix_gain=1/2",
         "No audio elements in submix specification \"default_mix_gain=1/2\"\n"},
        {"type=iamf_mix_presentation,submix=|element=stg=0",
         "Invalid or missing stream group index in submix element specification \"element=stg=0\"\n"},
        {"type=iamf_mix_presentation,submix=|layout=colour=1", "Unknown submix key colour.\n"},
    };
    // One input file with two groups, registered in the order that the map= cases count on: index
    // 0 is a group that can be mapped, index 1 the tile grid that is refused. File 3 and group 7
    // do not exist.
    MetaInputs in{{1}};
    in.add_group(0, tqformat_stream_group_create(in.ctx(0), TQ_STREAM_GROUP_PARAMS_TREF, nullptr));
    in.add_group(0, tqformat_stream_group_create(in.ctx(0), TQ_STREAM_GROUP_PARAMS_TILE_GRID, nullptr));
    for (const Case &c : cases) {
        // Each case gets a new output, so groups left by an earlier one cannot make an stg=0
        // valid.
        GroupRun r = run_groups({c.spec});
        EXPECT_EQ(r.ret, TQERROR(EINVAL)) << c.spec;
        EXPECT_NE(r.log.find(c.log), std::string::npos) << c.spec << ": " << r.log;
    }
}

TEST(StreamGroups, ImmersiveAudioSyntax)
{
    // Three separators nest here: ',' splits off layers, parameter blocks and submixes, '|' splits
    // a submix into its elements and layouts, and ':' splits the key=value pairs. The mix uses
    // stg=0 twice, once to take over the streams and once to name the audio element being mixed.
    GroupRun r = run_groups(
        {"type=iamf_audio_element:id=1:st=0:st=1,layer=ch_layout=stereo:flags=recon_gain,"
         "demixing=parameter_id=998:dmixp_mode=2,recon_gain=parameter_id=101:subblock_duration=960",
         "type=iamf_mix_presentation:id=2:stg=0,submix=default_mix_gain=1/2:parameter_rate=48000"
         "|element=stg=0:headphones_rendering_mode=binaural:parameter_id=7|layout=sound_system=stereo"},
        [](TQFormatContext *oc) {
            ASSERT_EQ(oc->nb_stream_groups, 2u);
            const TQIAMFAudioElement *e = oc->stream_groups[0]->params.iamf_audio_element;
            ASSERT_EQ(e->nb_layers, 1u);
            EXPECT_EQ(e->layers[0]->ch_layout.nb_channels, 2);
            // recon_gain is the only flag named in the layer, and its value is 1.
            EXPECT_EQ(e->layers[0]->flags, 1u);
            ASSERT_NE(e->demixing_info, nullptr);
            EXPECT_EQ(e->demixing_info->parameter_id, 998u);
            // The subblock comes back without its type, so the cast has to fit the kind of
            // definition it is read from: demixing here, recon gain below.
            auto *dm = (const TQIAMFDemixingInfo *)tq_iamf_param_definition_get_subblock(e->demixing_info, 0);
            EXPECT_EQ(dm->dmixp_mode, 2u);
            auto *rg = (const TQIAMFReconGain *)tq_iamf_param_definition_get_subblock(e->recon_gain_info, 0);
            EXPECT_EQ(rg->subblock_duration, 960u);

            const TQStreamGroup *mg = oc->stream_groups[1];
            EXPECT_EQ(mg->nb_streams, 2u);
            const TQIAMFMixPresentation *m = mg->params.iamf_mix_presentation;
            ASSERT_EQ(m->nb_submixes, 1u);
            const TQIAMFSubmix *sm = m->submixes[0];
            // Cross-multiplied, so the check holds for 1/2 whether or not the fraction was stored
            // in lowest terms.
            EXPECT_EQ(sm->default_mix_gain.num * 2, sm->default_mix_gain.den);
            EXPECT_EQ(sm->output_mix_config->parameter_rate, 48000u);
            ASSERT_EQ(sm->nb_elements, 1u);
            // This is the id= of the audio element group, 1, and not the index 0 by which stg=
            // refers to it.
            EXPECT_EQ(sm->elements[0]->audio_element_id, 1u);
            EXPECT_EQ(sm->elements[0]->headphones_rendering_mode, TQ_IAMF_HEADPHONES_MODE_BINAURAL);
            EXPECT_EQ(sm->elements[0]->element_mix_config->parameter_id, 7u);
            ASSERT_EQ(sm->nb_layouts, 1u);
            EXPECT_EQ(sm->layouts[0]->sound_system.nb_channels, 2);
        });
    EXPECT_EQ(r.ret, 0) << r.log;
}

// Input 0 holds an audio element (id 1, two layers) and a mix presentation whose
// annotation is written to look like more specification.
class MappedGroups : public ::testing::Test {
protected:
    // Contains ':', ',', '|' and '=' as well as one backslash. Pasted into a specification without
    // escaping, it would read as another stream, submix, element and layout.
    static constexpr const char *HOSTILE = "x:st=1,submix=|element=stg=0\\=|layout=type=tref";
    MetaInputs in{{2}};

    // Builds both groups directly in the input context and registers them at the end; the values
    // set here are the ones the mapping test looks for in the output.
    void SetUp() override
    {
        TQFormatContext *ic = in.ctx(0);
        TQStreamGroup *ae = tqformat_stream_group_create(ic, TQ_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT, nullptr);
        ASSERT_NE(ae, nullptr);
        ae->id = 1;
        ae->disposition = TQ_DISPOSITION_DEFAULT;
        tqformat_stream_group_add_stream(ae, ic->streams[0]);
        tqformat_stream_group_add_stream(ae, ic->streams[1]);
        TQIAMFAudioElement *e = ae->params.iamf_audio_element;
        // Mono first and then stereo, so that the test can tell from the channel count of layer 1
        // that the order was kept.
        for (int ch : {1, 2}) {
            TQIAMFLayer *l = tq_iamf_audio_element_add_layer(e);
            tq_channel_layout_default(&l->ch_layout, ch);
        }
        e->demixing_info = tq_iamf_param_definition_alloc(TQ_IAMF_PARAMETER_DEFINITION_DEMIXING, 1, nullptr);
        e->demixing_info->parameter_id = 42;

        TQStreamGroup *mp = tqformat_stream_group_create(ic, TQ_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION, nullptr);
        ASSERT_NE(mp, nullptr);
        mp->id = 2;
        TQIAMFMixPresentation *m = mp->params.iamf_mix_presentation;
        tq_dict_set(&m->annotations, "en", HOSTILE, 0);
        TQIAMFSubmix *sm = tq_iamf_mix_presentation_add_submix(m);
        sm->output_mix_config = tq_iamf_param_definition_alloc(TQ_IAMF_PARAMETER_DEFINITION_MIX_GAIN, 1, nullptr);
        sm->output_mix_config->parameter_rate = 48000;
        TQIAMFSubmixElement *el = tq_iamf_submix_add_element(sm);
        // Refers to the audio element by its id, set to 1 above. A mapped mix needs an output
        // group that stands for this element.
        el->audio_element_id = 1;
        // A second annotation, one level deeper, with the separators of both the outer and the
        // submix level in its value.
        tq_dict_set(&el->annotations, "de", "a|b,c", 0);
        // The layout is left at its defaults, so it has no options to write out, yet the copy must
        // still contain it.
        tq_iamf_submix_add_layout(sm);
        // The registration order fixes the indices: map=0=0 is the audio element and map=0=1 the
        // mix.
        in.add_group(0, ae);
        in.add_group(0, mp);
    }
};

TEST_F(MappedGroups, CopiesStructureAndKeepsValuesAsData)
{
    // The audio element is mapped first because the mix depends on it. Its id and disposition come
    // from the input group, while st= names streams of the output.
    GroupRun r = run_groups({"map=0=0:st=0:st=1", "map=0=1:stg=0"}, [](TQFormatContext *oc) {
        ASSERT_EQ(oc->nb_stream_groups, 2u);
        const TQStreamGroup *ae = oc->stream_groups[0];
        EXPECT_EQ(ae->type, TQ_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT);
        EXPECT_EQ(ae->id, 1);
        EXPECT_EQ(ae->disposition, TQ_DISPOSITION_DEFAULT);
        EXPECT_EQ(ae->nb_streams, 2u);
        const TQIAMFAudioElement *e = ae->params.iamf_audio_element;
        ASSERT_EQ(e->nb_layers, 2u);
        EXPECT_EQ(e->layers[1]->ch_layout.nb_channels, 2);
        EXPECT_EQ(e->demixing_info->parameter_id, 42u);

        const TQStreamGroup *mp = oc->stream_groups[1];
        EXPECT_EQ(mp->type, TQ_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION);
        EXPECT_EQ(mp->id, 2);
        EXPECT_EQ(mp->nb_streams, 2u);  // from stg=0 only: the annotation added none
        const TQIAMFMixPresentation *m = mp->params.iamf_mix_presentation;
        const TQDictionaryEntry *note = tq_dict_get(m->annotations, "en", nullptr, 0);
        ASSERT_NE(note, nullptr);
        EXPECT_STREQ(note->value, HOSTILE);
        // An annotation split at one of its separators could show up as a further entry, so the
        // count is checked besides the value.
        EXPECT_EQ(tq_dict_count(m->annotations), 1);
        ASSERT_EQ(m->nb_submixes, 1u);
        const TQIAMFSubmix *sm = m->submixes[0];
        EXPECT_EQ(sm->output_mix_config->parameter_rate, 48000u);
        ASSERT_EQ(sm->nb_elements, 1u);
        EXPECT_EQ(sm->elements[0]->audio_element_id, 1u);
        const TQDictionaryEntry *de = tq_dict_get(sm->elements[0]->annotations, "de", nullptr, 0);
        ASSERT_NE(de, nullptr);
        EXPECT_STREQ(de->value, "a|b,c");
        EXPECT_EQ(sm->nb_layouts, 1u);
    });
    EXPECT_EQ(r.ret, 0) << r.log;
}

TEST_F(MappedGroups, MixWithoutItsAudioElementFails)
{
    // The same mix as above but without the audio element mapped before it, so stg= has no output
    // group to find for element id 1.
    GroupRun r = run_groups({"map=0=1"});
    EXPECT_EQ(r.ret, TQERROR(EINVAL));
    EXPECT_NE(r.log.find("Invalid or missing stream group index insubmix element"), std::string::npos) << r.log;
}

TEST(StreamGroupSerialize, EscapesEverySeparator)
{
    TQIAMFMixPresentation *m = tq_iamf_mix_presentation_alloc();
    tq_dict_set(&m->annotations, "k", "a,b|c", 0);
    TQBPrint bp;
    tq_bprint_init(&bp, 0, TQ_BPRINT_SIZE_UNLIMITED);
    // Text already in the buffer shows that the serializer appends, and that it returns the length
    // of its own part only. The "x" is skipped again when text is taken.
    tq_bprintf(&bp, "x");
    int n = stream_group_serialize(nullptr, m, &bp);
    ASSERT_GT(n, 0);
    std::string text = bp.str + 1;
    EXPECT_EQ((int)text.size(), n);
    // A pointer to the terminator means that no separator was found outside an escape. The
    // annotation is the only option set, so not even a ':' between pairs may appear.
    EXPECT_EQ(*group_spec_find_separator(text.c_str(), ','), '\0') << text;
    EXPECT_EQ(*group_spec_find_separator(text.c_str(), '|'), '\0') << text;
    EXPECT_EQ(*group_spec_find_separator(text.c_str(), ':'), '\0') << text;

    // Read back as pairs, then as the option, the value is the original.
    TQDictionary *pairs = nullptr;
    // The value is unescaped twice, first as one of the pairs and then as a dictionary of its own
    // when the option is set. Escaping for just one of these levels would not bring "a,b|c" back.
    ASSERT_EQ(tq_dict_parse_string(&pairs, text.c_str(), "=", ":", 0), 0);
    TQIAMFMixPresentation *back = tq_iamf_mix_presentation_alloc();
    ASSERT_EQ(tq_opt_set_dict(back, &pairs), 0);
    const TQDictionaryEntry *e = tq_dict_get(back->annotations, "k", nullptr, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->value, "a,b|c");
    tq_dict_free(&pairs);
    tq_iamf_mix_presentation_free(&back);
    tq_iamf_mix_presentation_free(&m);
    tq_bprint_finalize(&bp, nullptr);

    // Nothing differs from the defaults: nothing appended.
    TQIAMFAudioElement *e0 = tq_iamf_audio_element_alloc();
    TQBPrint empty;
    tq_bprint_init(&empty, 0, TQ_BPRINT_SIZE_UNLIMITED);
    // The return value 0 means that nothing was written and is not an error; the caller gets an
    // unchanged buffer.
    EXPECT_EQ(stream_group_serialize(nullptr, e0, &empty), 0);
    EXPECT_EQ(empty.len, 0u);
    tq_bprint_finalize(&empty, nullptr);
    tq_iamf_audio_element_free(&e0);
}

}  // namespace
