#include <gtest/gtest.h>

#include <utility>

#include "core.h"

namespace {

using throngmaker::eq_chain_allowed;
using throngmaker::filter_graph;
using throngmaker::GraphText;

const char* kTile0 = "[0:a]aresample=48000,aformat=sample_fmts=flt:channel_layouts=stereo,volume=6.0dB[t0];";
const char* kTile1 = "[1:a]aresample=48000,aformat=sample_fmts=flt:channel_layouts=stereo,volume=-5.5dB[t1];";
const char* kTile2 = "[2:a]aresample=48000,aformat=sample_fmts=flt:channel_layouts=stereo,volume=0.0dB[t2];";

TEST(Throngmaker, GraphOfOneTwoAndThreeTiles) {
    GraphText one{{"6.0"}, {}, "12.5", "12.1", "0.4", "qsin", ""};
    EXPECT_EQ(filter_graph(one),
              std::string(kTile0) + "[t0]atrim=0:12.5,afade=t=in:st=0:d=0.4,afade=t=out:st=12.1:d=0.4[out]");
    GraphText two{{"6.0", "-5.5"}, {"2.5"}, "30.0", "29.6", "0.4", "qsin", ""};
    EXPECT_EQ(filter_graph(two), std::string(kTile0) + kTile1 +
                                     "[t0][t1]acrossfade=d=2.5:c1=qsin:c2=qsin[x1];[x1]atrim=0:30.0,afade=t=in:st=0:"
                                     "d=0.4,afade=t=out:st=29.6:d=0.4[out]");
    GraphText three{{"6.0", "-5.5", "0.0"}, {"2.5", "1.2"}, "45.0", "44.6", "0.4", "qsin", "bass=g=3,treble=g=-2"};
    EXPECT_EQ(filter_graph(three), std::string(kTile0) + kTile1 + kTile2 +
                                       "[t0][t1]acrossfade=d=2.5:c1=qsin:c2=qsin[x1];"
                                       "[x1][t2]acrossfade=d=1.2:c1=qsin:c2=qsin[x2];"
                                       "[x2]atrim=0:45.0,bass=g=3,treble=g=-2,afade=t=in:st=0:d=0.4,"
                                       "afade=t=out:st=44.6:d=0.4[out]");
}

TEST(Throngmaker, EqChainsOfInPlaceFiltersOnly) {
    for (const char* ok : {"equalizer=f=1000:t=q:w=1:g=6", "bass=g=3,treble=g=-2", "volume=-3dB",
                           "highpass=f=80, lowpass=f=12000", "volume='if(lt(t,1),0.5,1)':eval=frame",
                           "biquad=b0=1:b1=0:b2=0:a0=1:a1=0:a2=0"})
        EXPECT_TRUE(eq_chain_allowed(ok)) << ok;
    for (const char* bad : {"volume=1[a];amovie=other.wav[b];[a][b]amix", "amovie=x.wav", "volume=1,ladspa=f=x",
                            "firequalizer=dumpfile=/tmp/x", "asendcmd=f=cmds.txt", "volume=1;anullsink",
                            "volume=1,", "", "volume='1", "volume=1\nx", "eq\\,ualizer", "volume@a=1",
                            "volume=1,sine"})
        EXPECT_FALSE(eq_chain_allowed(bad)) << bad;
}

// The chain is read as ffmpeg's graph parser reads it: a backslash outside quotes takes the next
// character as it is, and inside single quotes there is no escape, so a backslash there is a
// plain character and the next quote closes.
TEST(Throngmaker, EqChainEscapesAsTheGraphParserReadsThem) {
    const std::pair<const char*, bool> cases[] = {
        // a quoted backslash does not hide the quote after it: ametadata is a filter of its own
        {"volume='\\'1,ametadata=mode=print:file=/tmp/x,volume='\\'1", false},
        {"volume='a\\',amovie=x.wav,volume='b", false},
        {"volume='a\\',bass=g=1", true},
        // an escaped quote opens nothing, and an escaped comma separates nothing
        {"volume=\\'1,amovie=x.wav", false},
        {"volume=if(lt(t\\,1)\\,0.5\\,1):eval=frame", true},
        {"volume=1\\,2", true},
        // filter names are read through their quotes and escapes too
        {"'amovie'=x.wav", false},
        {"am\\ovie=x.wav", false},
        {"'volume'=0.5", true},
        {"vol\\ume=0.5", true},
        {"'volume,amovie'=x.wav", false},
        {"volume\\ =1", false},  // an escaped space stays in the name
        {"volume =1 ,  bass=g=2 ", true},
        // a chain that ends inside a quote or on an escape would take in the fades after it
        {"volume=1\\", false},
        {"volume='1'\\", false},
        {"volume=1\\\\", true},
        {"volume='0.5", false},
        // the bed envelope's gain expression, as it is quoted into the chain
        {"volume='if(lt(t,0.8),(0+0.2*(t-0)),if(lt(t,4.5),1,if(lt(t,5),(1-2*(t-4.5)),0)))':eval=frame", true},
    };
    for (const auto& [chain, allowed] : cases) EXPECT_EQ(eq_chain_allowed(chain), allowed) << chain;
}

}  // namespace
