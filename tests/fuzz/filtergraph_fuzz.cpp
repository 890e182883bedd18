// Filter-graph description target: parses the input into a graph (which creates and
// initialises every filter with its arguments) and configures it when nothing is left open.
#include "fuzz_target.h"

#include <string>

#include "tqfilter/tqfilter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    TQFilterGraph *graph = tqfilter_graph_alloc();
    TQFilterInOut *inputs = nullptr, *outputs = nullptr;
    if (graph && tqfilter_graph_parse2(graph, text.c_str(), &inputs, &outputs) >= 0 && !inputs && !outputs)
        tqfilter_graph_config(graph, nullptr);
    tqfilter_inout_free(&inputs);
    tqfilter_inout_free(&outputs);
    tqfilter_graph_free(&graph);
    return 0;
}

void fuzz_seeds(std::vector<FuzzSeed> *out)
{
    static const char *const texts[] = {
        "testsrc=size=16x8:duration=0.2,drawbox=x=2:y=1:w=4:h=4,buffersink",
        "color=c=red:s=8x8:d=0.1,split=2[a][b];[a][b]hstack,scale=4:4,buffersink",
        "sine=f=440:d=0.1,asplit[x][y];[x][y]amix=inputs=2,volume=0.5,abuffersink",
        "[in]crop=w=iw/2:h=ih/2,pad=w=iw+4:h=ih+4:x=2:y=2[out]",
        "nullsrc=s=4x4,setpts=PTS*2,trim=start=0:end=1,fps=10,format=gray,buffersink",
        "anullsrc,aresample=22050,atrim=duration=0.1,apad=pad_len=10,abuffersink",
    };
    int n = 0;
    for (const char *t : texts)
        out->push_back({"graph-" + std::to_string(n++), t});
}
