/*
 * Checks how hls::parse_media_playlist reads a media playlist and what it refuses. Readable texts
 * sit in a table beside the target duration, sequence and segments they must give, and unreadable
 * ones in a second table where PlaylistError is the only accepted outcome. A last test looks at
 * the message of that error. Table rows carry a name that SCOPED_TRACE adds to a failure's output,
 * so a new case needs only a row.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vanta/kel/hls.hpp>
#include <vector>

namespace hls = vanta::kel::hls;

namespace {

// One playlist text and the result it must give. An empty target_duration means the tag was
// absent, while an absent media sequence is expected as 0, the same as an explicit 0. The entries
// of uris and durations pair up by index, one for each segment.
struct Readable {
    const char* name;
    std::string text;
    std::optional<long long> target_duration;
    long long media_sequence;
    std::vector<std::string> uris;
    std::vector<double> durations;
};

const std::string kLive =
    "#EXTM3U\n"
    "#EXT-X-VERSION:3\n"
    "#EXT-X-TARGETDURATION:6\n"
    "#EXT-X-MEDIA-SEQUENCE:120\n"
    "#EXTINF:6.000,\n"
    "l_720_120.ts\n"
    "#EXTINF:5.960,\n"
    "l_720_121.ts\n";

}  // namespace

TEST(MediaPlaylist, ReadsSegmentsTargetDurationAndSequence) {
    // Empty braces for the target duration make an empty optional, not 0. Some rows fix less
    // obvious rules: spaces around a URI are dropped but the one inside "seg 1.ts" stays, a
    // segment without EXTINF lasts 0.0, and " 0042 " is decimal 42, where an octal reading would
    // give 34.
    const Readable cases[] = {
        {"live playlist", kLive, 6, 120, {"l_720_120.ts", "l_720_121.ts"}, {6.0, 5.96}},
        {"CRLF line ends",
         "#EXTM3U\r\n#EXT-X-TARGETDURATION:4\r\n#EXT-X-MEDIA-SEQUENCE:7\r\n#EXTINF:4,\r\na.ts\r\n",
         4,
         7,
         {"a.ts"},
         {4.0}},
        {"no final line end",
         "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:3\n#EXTINF:2.5,title\nlast.ts",
         {},
         3,
         {"last.ts"},
         {2.5}},
        {"blank lines, comments and unknown tags",
         "#EXTM3U\n\n# made by a test\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-TARGETDURATION:2\n"
         "\n#EXT-X-PROGRAM-DATE-TIME:2026-12-21T08:00:00Z\n#EXTINF:2.0,\n  seg 1.ts  \n"
         "#EXT-X-DISCONTINUITY\n#EXT-X-KEY:METHOD=NONE\n#EXTINF:2.0,\nhttp://cdn/seg2.ts?a=1\n\n",
         2,
         0,
         {"seg 1.ts", "http://cdn/seg2.ts?a=1"},
         {2.0, 2.0}},
        {"no media sequence tag",
         "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nx.ts\n",
         10,
         0,
         {"x.ts"},
         {10.0}},
        {"sequence 0 and segment without EXTINF",
         "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:0\nbare.ts\n",
         {},
         0,
         {"bare.ts"},
         {0.0}},
        {"sequence without segments",
         "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:120\n",
         6,
         120,
         {},
         {}},
        {"header only", "#EXTM3U", {}, 0, {}, {}},
        {"byte order mark", "\xEF\xBB\xBF#EXTM3U\n#EXTINF:1,\na.ts\n", {}, 0, {"a.ts"}, {1.0}},
        {"leading blank lines", "\r\n\n#EXTM3U\n#EXTINF:1,\na.ts\n", {}, 0, {"a.ts"}, {1.0}},
        {"tag names are whole words",
         "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE-X:abc\n#EXT-X-TARGETDURATIONS\n",
         {},
         0,
         {},
         {}},
        {"largest sequence",
         "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:9223372036854775807\n",
         {},
         9223372036854775807LL,
         {},
         {}},
        {"leading zeros and spaces", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE: 0042 \n", {}, 42, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hls::MediaPlaylist playlist;
        // A throw here ends the whole test, as the checks below would otherwise compare a playlist
        // that was never filled.
        ASSERT_NO_THROW(playlist = hls::parse_media_playlist(c.text));
        EXPECT_EQ(playlist.target_duration, c.target_duration);
        EXPECT_EQ(playlist.media_sequence, c.media_sequence);
        std::vector<std::string> uris;
        std::vector<double> durations;
        for (const auto& s : playlist.segments) {
            uris.push_back(s.uri);
            durations.push_back(s.duration);
        }
        EXPECT_EQ(uris, c.uris);
        // Compared exactly, so 5.960 must read as the very double that the literal 5.96 gives.
        EXPECT_EQ(durations, c.durations);
    }
}

TEST(MediaPlaylist, RefusesWhatDoesNotRead) {
    struct Unreadable {
        const char* name;
        std::string text;
    };
    // The sequence limit lies just below 2^63: 9223372036854775807 is read in the test above and
    // 9223372036854775808 is refused here. The rows with inf, nan and 1e999 matter because a
    // general reader such as strtod takes the first two and turns the third into infinity.
    const Unreadable cases[] = {
        {"empty body", ""},
        {"blank body", "\n\r\n  \n"},
        {"not a playlist", "<html><body>404</body></html>"},
        {"JSON", "{\"error\": \"not found\"}"},
        {"header not first", "#EXT-X-TARGETDURATION:6\n#EXTM3U\n"},
        {"header misspelt", "#EXTM3U8\n"},
        {"negative sequence", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:-5\n"},
        {"signed sequence", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:+5\n"},
        {"sequence past range", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:9223372036854775808\n"},
        {"huge sequence", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:" + std::string(400, '9') + "\n"},
        {"sequence with a fraction", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:12.5\n"},
        {"sequence garbage", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:12abc\n"},
        {"sequence hexadecimal", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:0x10\n"},
        {"sequence empty", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:\n"},
        {"sequence without value", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE\n"},
        {"target duration negative", "#EXTM3U\n#EXT-X-TARGETDURATION:-6\n"},
        {"target duration garbage", "#EXTM3U\n#EXT-X-TARGETDURATION:six\n"},
        {"duration garbage", "#EXTM3U\n#EXTINF:abc,\na.ts\n"},
        {"duration negative", "#EXTM3U\n#EXTINF:-1,\na.ts\n"},
        {"duration not finite", "#EXTM3U\n#EXTINF:inf,\na.ts\n"},
        {"duration not a number", "#EXTM3U\n#EXTINF:nan,\na.ts\n"},
        {"duration past range", "#EXTM3U\n#EXTINF:1e999,\na.ts\n"},
        {"duration empty", "#EXTM3U\n#EXTINF:,\na.ts\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(hls::parse_media_playlist(c.text), hls::PlaylistError);
    }
}

TEST(MediaPlaylist, ErrorNamesTheTagAndShortensTheValue) {
    try {
        hls::parse_media_playlist("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:" + std::string(5000, '7') +
                                  "\n");
        // Reached only when the text was read without an error; without this line a parser that
        // accepted the number would pass.
        FAIL() << "read";
    } catch (const hls::PlaylistError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("#EXT-X-MEDIA-SEQUENCE"), std::string::npos) << what;
        // The value alone has 5000 digits, so a message under 200 characters can't be quoting it
        // whole.
        EXPECT_LT(what.size(), 200u) << what;
    }
}
