// The report as one self-contained HTML page: verdict, a timeline drawn in
// inline SVG from the bins (never per frame, so the page stays small for any
// length of tape), and the tables. No script, no fonts or files from
// elsewhere; every text that comes from the file is escaped.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "report.h"

namespace dvaudio {

namespace {

// Each byte is looked at once, so the ampersand of an entity just written is not escaped again.
// Both kinds of quote are replaced too, so the result fits element text and attribute values
// alike. Bytes of multi-byte UTF-8 characters match no case and pass unchanged.
std::string esc(const std::string &s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// A whole percentage, rounded down by the integer division: 2 of 3 gives 66%, and 199 of 200 gives
// 99%, so 100% appears only when the part reaches the whole. A whole of zero gives a dash instead
// of a division by zero.
std::string percent(uint64_t part, uint64_t whole) {
    return whole ? fmt::format("{}%", part * 100 / whole) : std::string("–");
}

// An absent level becomes a dash, so it can't be taken for 0.0.
std::string db(const std::optional<double> &v) { return v ? fmt::format("{:.1f}", rounded(*v, 1)) : std::string("–"); }

// The class names here are tied to the data: the report's status follows .verdict, marker_name()
// follows .marker and Band::cls follows .band. Renaming one of those without its rule loses the
// colour but raises no error.
const char *style = R"(
body{font-family:"DejaVu Sans",Verdana,sans-serif;background:#fafaf7;color:#26292d;margin:0;padding:24px 32px;font-size:14px}
main{max-width:1240px;margin:0 auto}
h1{font-size:22px;margin:0 0 4px 0;word-break:break-all}
h2{font-size:16px;margin:28px 0 8px 0;color:#3a3f45}
.meta{color:#5f6670;margin-bottom:14px}
.verdict{font-size:17px;padding:12px 16px;border-left:6px solid;border-radius:4px;margin-bottom:18px}
.verdict.clean{border-color:#4c956c;background:#e8f3ec}
.verdict.damaged{border-color:#b23a48;background:#f8e9ea}
.verdict.attention{border-color:#d4a017;background:#fbf4de}
svg.timeline{background:#fff;border:1px solid #dcdcd5;border-radius:4px;display:block}
svg text{font-family:"DejaVu Sans",Verdana,sans-serif;font-size:11px;fill:#3a3f45}
svg text.axis-title{font-size:11px;fill:#6b717a}
.caption{color:#6b717a;font-size:12px;margin:6px 0 0 2px}
table{border-collapse:collapse;background:#fff;font-size:13px}
th,td{border:1px solid #dcdcd5;padding:4px 8px;text-align:right;vertical-align:top}
th{background:#efefe8;font-weight:600}
td.text,th.text{text-align:left}
.note{color:#6b717a;font-size:12px;margin-top:4px}
.bar,.band{shape-rendering:crispEdges}
.bar.even{fill:#d9825b}.bar.odd{fill:#4f7cac}
.band.silence{fill:#9aa5b1}.band.refused{fill:#b23a48}.band.noaudio{fill:#d8c49c}.band.blocks{fill:#8e6c8a}
.lane{fill:#f2f2ec}
.band.pass-errors{fill:#d9825b}.band.pass-missing{fill:#9aa5b1}
.marker.recording_start{fill:#1d3557;stroke:#1d3557}.marker.configuration_change{fill:#2a9d8f;stroke:#2a9d8f}
.marker.timecode_jump{fill:#e0a526;stroke:#e0a526}.marker.date_jump{fill:#8a5cc2;stroke:#8a5cc2}
line.marker{stroke-width:1;stroke-opacity:.45;stroke-dasharray:3 3}
.grid{stroke:#ebebe4;stroke-width:1}.centre{stroke:#8c9198;stroke-width:1}.axis{stroke:#8c9198;stroke-width:1}
)";

// The kind serves twice: its number picks the bit to test in TimelineBin::markers, and its
// marker_name() is the CSS class. The label is what a reader sees, in the legend and beside the
// lane.
struct MarkerStyle {
    MarkerKind kind;
    const char *label;
};
// The order here is the order of the lanes from the top and of the legend's entries. Geometry
// reserves room for exactly four lanes, so a fifth entry needs its constructor changed as well.
constexpr MarkerStyle marker_styles[] = {{MarkerKind::recording_start, "recording start"},
                                         {MarkerKind::configuration_change, "configuration change"},
                                         {MarkerKind::timecode_jump, "timecode jump"},
                                         {MarkerKind::date_jump, "date jump"}};

// The count is a plain function pointer, which the lambdas below convert to because they capture
// nothing. Only whether it is above zero matters for drawing.
struct Band {
    const char *cls;
    const char *label;
    uint64_t (*count)(const TimelineBin &);
};
// One row each, top to bottom in this order. The second row adds up four counts that the JSON
// report keeps as separate keys. As with the markers, the count of four is written out in
// Geometry.
const Band bands[] = {
    {"silence", "filled with silence", [](const TimelineBin &b) { return b.silence_filled; }},
    {"refused", "refused / damaged / missing / lost", [](const TimelineBin &b) { return b.refused + b.damaged + b.gap + b.lost; }},
    {"noaudio", "no audio recorded", [](const TimelineBin &b) { return b.no_audio; }},
    {"blocks", "bad audio blocks", [](const TimelineBin &b) { return b.constant_blocks + b.damaged_blocks; }},
};

// Geometry of the timeline, in SVG user units.
struct Geometry {
    // The left margin holds the row labels, which end 8 units before the plot; the right margin
    // holds the numbers of the error scale. That leaves 1200 - 170 - 56 = 974 units for the bins.
    double width = 1200, left = 170, right = 56;
    // The members set to zero here are worked out in the constructor from the others, top to
    // bottom, so a changed lane or band height moves everything below it.
    double legend = 10, lanes = 62, lane = 13, plot = 0, half = 88, bands = 0, band = 14, axis = 0;
    double height = 0;
    Geometry() {
        // With the values above, the plot starts at 62 + 52 + 14 = 128 and is 176 high, the bands
        // start at 316, the axis lies at 394 and the drawing is 440 high. Each line uses the
        // result of the one before, so their order matters.
        plot = lanes + 4 * lane + 14;
        bands = plot + 2 * half + 12;
        axis = bands + 4 * (band + 4) + 6;
        height = axis + 46;
    }
    double plot_width() const { return width - left - right; }
    double centre() const { return plot + half; }
};

// Draws the chart for one report. The constructor works out where each bin starts and how many
// pass rows there are; the drawing methods then only read that. It keeps references to the report
// and the stream, so both must outlive it.
class TimelineSvg {
public:
    TimelineSvg(const Report &r, std::ostream &out) : r_(r), out_(out), bins_(r.timeline.bins) {
        // At least 1, because x_of() divides by it and a report can have no frames.
        total_ = std::max<uint64_t>(r.totals.frames, 1);
        uint64_t ordinal = 0;
        for (const TimelineBin &b : bins_) {
            // A running sum: bins of 10, 10 and 5 frames start at 0, 10 and 20. Positions come
            // from this count and not from the bins' frame numbers, so a jump in the numbering
            // takes no width.
            starts_.push_back(ordinal);
            ordinal += b.frames;
            // The bin with the most passes decides the number of rows; outside a merged result
            // this stays 0 and no row is added.
            passes_ = std::max(passes_, b.pass_errors.size());
        }
        // Pass rows sit between the bands and the axis, so the axis and the total height both move
        // down by 18 units a row. Two passes put the axis at 430 and the height at 476.
        g_.axis += double(passes_) * (g_.band + 4);
        g_.height += double(passes_) * (g_.band + 4);
    }

    // SVG paints in document order, so the order of these calls decides what lies on top: the
    // dashed lines of the markers come before the error bars, which therefore cover them.
    void write() {
        out_ << fmt::format(R"(<svg class="timeline" xmlns="http://www.w3.org/2000/svg" width="{0}" height="{1}" viewBox="0 0 {0} {1}" role="img" aria-label="timeline of audio damage">)",
                            g_.width, g_.height)
             << '\n';
        legend();
        markers();
        errors();
        band_rows();
        pass_rows();
        axis();
        out_ << "</svg>\n";
    }

private:
    // Linear from a frame's ordinal to the plot: of 1000 frames, ordinal 500 lies at 170 + 974 / 2
    // = 657, and ordinal 1000 at the right edge, 1144.
    double x_of(uint64_t ordinal) const { return g_.left + g_.plot_width() * double(ordinal) / double(total_); }
    double x_of_bin(size_t i) const { return x_of(starts_[i]); }
    // At least one unit wide, so a bin stays visible when there are more bins than units. Such a
    // bin may then overlap the start of the next one.
    double w_of_bin(size_t i) const { return std::max(1.0, x_of(starts_[i] + bins_[i].frames) - x_of_bin(i)); }

    // The text is escaped here, so callers pass it plain; escaping it beforehand would show the
    // entities. The y is the text's baseline, and a null class leaves the attribute out.
    void label(double x, double y, const std::string &text, const char *anchor = "start", const char *cls = nullptr) {
        out_ << fmt::format(R"(<text x="{:.1f}" y="{:.1f}" text-anchor="{}"{}>{}</text>)", x, y, anchor,
                            cls ? fmt::format(R"( class="{}")", cls) : std::string(), esc(text))
             << '\n';
    }

    // Calls draw(first bin, last bin) for every run of neighbouring bins
    // where pred holds.
    template <class Pred, class Draw>
    void runs(Pred pred, Draw draw) const {
        // The loop advances inside its body: by one past a bin that fails, or past the whole run
        // after drawing it. If bins 2, 3, 4 and 7 match, the calls are draw(2, 4) and draw(7, 7).
        // Without bins nothing is called.
        for (size_t i = 0; i < bins_.size();) {
            if (!pred(bins_[i])) {
                ++i;
                continue;
            }
            size_t j = i;
            while (j + 1 < bins_.size() && pred(bins_[j + 1])) ++j;
            // Both ends are inclusive, so callers add the width of bin j to reach the right edge
            // of the run.
            draw(i, j);
            i = j + 1;
        }
    }

    void legend() {
        struct Item {
            std::string cls, text;
        };
        std::vector<Item> items = {{"bar even", "errors, even DIF sequences"},
                                   {"bar odd", "errors, odd DIF sequences"}};
        // The legend is built from the same tables as the rows, with the same classes, so its
        // colours and wording can't drift from the drawing.
        for (const Band &b : bands) items.push_back({std::string("band ") + b.cls, b.label});
        for (const MarkerStyle &m : marker_styles) items.push_back({std::string("marker ") + marker_name(m.kind), m.label});
        out_ << R"(<g class="legend">)" << '\n';
        double x = 12, y = g_.legend;
        for (const Item &item : items) {
            // Text can't be measured here, so its width is estimated at 6.4 units a character,
            // plus 26 for the swatch and spacing: a label of 15 characters takes 122 units.
            const double w = 26 + 6.4 * double(item.text.size());
            // Starts a new line when the item would pass the right margin. With the present labels
            // this happens once, before the first marker, and the second line's swatches end at y
            // 42. A third line would reach 62, where the lanes begin.
            if (x + w > g_.width - 12) {
                x = 12;
                y += 20;
            }
            out_ << fmt::format(R"(<rect class="{}" x="{:.1f}" y="{:.1f}" width="12" height="12" rx="2"/>)",
                                item.cls, x, y)
                 << '\n';
            label(x + 17, y + 10, item.text);
            x += w + 14;
        }
        out_ << "</g>\n";
    }

    void markers() {
        for (size_t lane = 0; lane < std::size(marker_styles); ++lane) {
            const MarkerStyle &m = marker_styles[lane];
            // The same bit layout that the JSON report reads from the bins: kind k is bit k. The
            // mask is 8 bits wide, so a kind numbered 8 or more would give 0 and never match.
            const uint8_t bit = uint8_t(1u << unsigned(m.kind));
            const double y = g_.lanes + double(lane) * g_.lane;
            out_ << fmt::format(R"(<rect class="lane" x="{:.1f}" y="{:.1f}" width="{:.1f}" height="{:.1f}"/>)",
                                g_.left, y + 1, g_.plot_width(), g_.lane - 2)
                 << '\n';
            label(g_.left - 8, y + g_.lane - 3, m.label, "end");
            size_t count = 0;
            // A first pass that only counts the runs, because the number has to be known before
            // the first one is drawn: it decides whether the dashed lines appear.
            runs([&](const TimelineBin &b) { return (b.markers & bit) != 0; }, [&](size_t, size_t) { ++count; });
            const char *cls = marker_name(m.kind);
            runs([&](const TimelineBin &b) { return (b.markers & bit) != 0; }, [&](size_t i, size_t j) {
                // From the left edge of the first bin to the right edge of the last, with the
                // minimum width of a bin included.
                const double x0 = x_of_bin(i), x1 = x_of_bin(j) + w_of_bin(j);
                // A run under 6 units would be a sliver, so it becomes a triangle 9 units wide,
                // pointing down at its middle. A run from 300 to 303 gives corners at 297 and 306
                // and the tip at 301.5.
                if (x1 - x0 < 6) {
                    const double c = (x0 + x1) / 2;
                    out_ << fmt::format(R"(<polygon class="marker {}" points="{:.1f},{:.1f} {:.1f},{:.1f} {:.1f},{:.1f}"/>)",
                                        cls, c - 4.5, y + 1.5, c + 4.5, y + 1.5, c, y + g_.lane - 1.5)
                         << '\n';
                } else {
                    out_ << fmt::format(R"(<rect class="marker {}" x="{:.1f}" y="{:.1f}" width="{:.1f}" height="{:.1f}"/>)",
                                        cls, x0, y + 2, x1 - x0, g_.lane - 4)
                         << '\n';
                }
                // Up to 40 runs of a kind each get a line down through the error plot; with 41 or
                // more, none of that kind does, and only the symbols in the lane remain.
                if (count <= 40)
                    out_ << fmt::format(R"(<line class="marker {}" x1="{:.1f}" y1="{:.1f}" x2="{:.1f}" y2="{:.1f}"/>)",
                                        cls, (x0 + x1) / 2, y + g_.lane, (x0 + x1) / 2, g_.bands - 6)
                         << '\n';
            });
        }
    }

    void errors() {
        uint64_t top = 0;
        // One maximum for even and odd together, so bars above and below the line have the same
        // scale and their heights can be compared.
        for (const TimelineBin &b : bins_) top = std::max({top, b.error_samples_even, b.error_samples_odd});
        const double c = g_.centre(), right = g_.left + g_.plot_width();
        // Grid lines at full and half height on both sides of the centre. The scale's numbers
        // further down are placed at the same fractions, so the two must change together.
        for (double f : {-1.0, -0.5, 0.5, 1.0})
            out_ << fmt::format(R"(<line class="grid" x1="{:.1f}" y1="{:.1f}" x2="{:.1f}" y2="{:.1f}"/>)", g_.left,
                                c + f * g_.half, right, c + f * g_.half)
                 << '\n';
        label(g_.left - 8, c - g_.half / 2 + 4, "even DIF sequences", "end");
        label(g_.left - 8, c + g_.half / 2 + 4, "odd DIF sequences", "end");
        label(g_.left - 8, c + 4, "audio errors", "end", "axis-title");
        // With no errors the scale has no largest value and the heights below would divide by
        // zero, so a note takes the place of bars and numbers.
        if (top == 0) {
            label(g_.left + g_.plot_width() / 2, c - 8, "no error-coded samples", "middle", "axis-title");
        } else {
            // square-root scale: half height is a quarter of the largest bin
            for (double f : {1.0, 0.5}) {
                const std::string v = fmt::format("{}", uint64_t(std::llround(double(top) * f * f)));
                label(right + 2, c - f * g_.half + 4, v, "start", "axis-title");
                label(right + 2, c + f * g_.half + 4, v, "start", "axis-title");
            }
            // With a largest bin of 1000, a value of 250 is 44 units high and 10 is 8.8. Any count
            // above zero gets at least 1.5 units, so one bad sample beside a very bad bin still
            // shows.
            auto height = [&](uint64_t v) { return v ? std::max(1.5, g_.half * std::sqrt(double(v) / double(top))) : 0.0; };
            for (size_t i = 0; i < bins_.size(); ++i) {
                const TimelineBin &b = bins_[i];
                // An SVG rectangle is placed by its top edge, so the even bar starts its own
                // height above the centre line; the odd bar starts at the line and grows down.
                if (b.error_samples_even)
                    out_ << fmt::format(R"(<rect class="bar even" x="{:.2f}" y="{:.2f}" width="{:.2f}" height="{:.2f}"/>)",
                                        x_of_bin(i), c - height(b.error_samples_even), w_of_bin(i), height(b.error_samples_even))
                         << '\n';
                if (b.error_samples_odd)
                    out_ << fmt::format(R"(<rect class="bar odd" x="{:.2f}" y="{:.2f}" width="{:.2f}" height="{:.2f}"/>)",
                                        x_of_bin(i), c, w_of_bin(i), height(b.error_samples_odd))
                         << '\n';
            }
        }
        // Drawn after the bars so that it stays visible across their feet, and also drawn when
        // there are no errors.
        out_ << fmt::format(R"(<line class="centre" x1="{:.1f}" y1="{:.1f}" x2="{:.1f}" y2="{:.1f}"/>)", g_.left, c,
                            right, c)
             << '\n';
    }

    void band_rows() {
        for (size_t k = 0; k < std::size(bands); ++k) {
            const Band &band = bands[k];
            // Rows are 14 units high with a gap of 4, which puts the four at 316, 334, 352 and
            // 370.
            const double y = g_.bands + double(k) * (g_.band + 4);
            out_ << fmt::format(R"(<rect class="lane" x="{:.1f}" y="{:.1f}" width="{:.1f}" height="{:.1f}"/>)", g_.left,
                                y, g_.plot_width(), g_.band)
                 << '\n';
            label(g_.left - 8, y + g_.band - 3, band.label, "end");
            // Neighbouring bins that match become one rectangle, which keeps the page small. The
            // band shows where something happened, not how much.
            runs([&](const TimelineBin &b) { return band.count(b) > 0; }, [&](size_t i, size_t j) {
                out_ << fmt::format(R"(<rect class="band {}" x="{:.2f}" y="{:.1f}" width="{:.2f}" height="{:.1f}"/>)",
                                    band.cls, x_of_bin(i), y, x_of_bin(j) + w_of_bin(j) - x_of_bin(i), g_.band)
                     << '\n';
            });
        }
    }

    // A merged result: a row per pass under the bands, its error-coded
    // samples (darker where more) and the frames it lacks.
    void pass_rows() {
        uint64_t top = 0;
        // The maximum is taken over all passes and bins, so equal shades mean equal counts in
        // whichever row they appear.
        for (const TimelineBin &b : bins_)
            for (uint64_t e : b.pass_errors) top = std::max(top, e);
        for (size_t q = 0; q < passes_; ++q) {
            // Continues the spacing of the bands below the last of them: the first pass row is at
            // 316 + 4 × 18 = 388. The constructor has already moved the axis down to make room.
            const double y = g_.bands + double(std::size(bands) + q) * (g_.band + 4);
            out_ << fmt::format(R"(<rect class="lane" x="{:.1f}" y="{:.1f}" width="{:.1f}" height="{:.1f}"/>)", g_.left,
                                y, g_.plot_width(), g_.band)
                 << '\n';
            label(g_.left - 8, y + g_.band - 3, fmt::format("pass {}{}", q + 1, q ? "" : " (primary)"), "end");
            for (size_t i = 0; i < bins_.size(); ++i) {
                const TimelineBin &b = bins_[i];
                // A bin may hold fewer passes than the widest one. The check covers pass_missing
                // too, as long as both vectors have the same length.
                if (q >= b.pass_errors.size()) continue;
                // The opacity follows the square root of the share of the maximum, but not below
                // 0.25, which is reached at a sixteenth. The division is sound because a count
                // above zero here means the maximum is above zero too.
                if (b.pass_errors[q])
                    out_ << fmt::format(R"(<rect class="band pass-errors" x="{:.2f}" y="{:.1f}" width="{:.2f}" height="{:.1f}" fill-opacity="{:.2f}"/>)",
                                        x_of_bin(i), y, w_of_bin(i), g_.band,
                                        std::max(0.25, std::sqrt(double(b.pass_errors[q]) / double(top))))
                         << '\n';
                // Drawn after the errors and only in the lower half of the row, so a bin with both
                // errors and missing frames shows both.
                if (b.pass_missing[q])
                    out_ << fmt::format(R"(<rect class="band pass-missing" x="{:.2f}" y="{:.1f}" width="{:.2f}" height="{:.1f}"/>)",
                                        x_of_bin(i), y + g_.band / 2, w_of_bin(i), g_.band / 2)
                         << '\n';
            }
        }
    }

    void axis() {
        const double y = g_.axis, right = g_.left + g_.plot_width();
        out_ << fmt::format(R"(<g class="time-axis"><line class="axis" x1="{:.1f}" y1="{:.1f}" x2="{:.1f}" y2="{:.1f}"/>)",
                            g_.left, y, right, y)
             << '\n';
        struct Tick {
            double x;
            double pts;
            std::string timecode;
            const char *anchor;
        };
        std::vector<Tick> ticks;
        // At most eight ticks and never more than there are bins. Without bins the count is 0, so
        // the loop below, which divides by it, doesn't run.
        const size_t count = std::min<size_t>(8, bins_.size());
        double last_x = -1e9;
        for (size_t k = 0; k < count; ++k) {
            // Spreads the ticks over the bins by index: 100 bins give 0, 12, 25, 37, 50, 62, 75
            // and 87.
            const size_t i = k * bins_.size() / count;
            const double x = x_of_bin(i);
            // A tick needs 90 units from the last one kept, or their texts would run together. The
            // starting value far to the left lets the first tick through.
            if (x - last_x < 90) continue;
            last_x = x;
            // The first tick's text begins at the tick instead of being centred on it, which keeps
            // it clear of the row titles to the left.
            ticks.push_back({x, bins_[i].pts, bins_[i].timecode, i == 0 ? "start" : "middle"});
        }
        // A closing tick at the right edge with the time of the last frame, if there is room. Its
        // text ends at the edge, and it has no timecode.
        if (!bins_.empty() && right - last_x >= 90) ticks.push_back({right, r_.totals.last_pts, "", "end"});
        // Whole seconds where they tell the ticks apart, milliseconds on a
        // short file; a tick whose time still repeats the one before is left out.
        bool millis = false;
        // Compares the printed times, not the values, since the printed text is what must differ.
        // One equal pair switches the whole axis to milliseconds, so every tick has the same
        // format.
        for (size_t k = 1; k < ticks.size(); ++k) millis = millis || hms(ticks[k].pts, false) == hms(ticks[k - 1].pts, false);
        label(g_.left - 8, y + 16, millis ? "time (h:mm:ss.sss)" : "time (h:mm:ss)", "end", "axis-title");
        bool timecodes = false;
        // The row's title is written only if some bin has a timecode; without one the row stays
        // blank.
        for (const TimelineBin &b : bins_) timecodes = timecodes || !b.timecode.empty();
        if (timecodes) label(g_.left - 8, y + 31, "timecode", "end", "axis-title");
        std::string previous;
        for (const Tick &t : ticks) {
            const std::string time = hms(t.pts, millis);
            // Skips the tick's line and timecode along with its time, so no unlabelled mark
            // remains.
            if (time == previous) continue;
            previous = time;
            out_ << fmt::format(R"(<line class="axis" x1="{0:.1f}" y1="{1:.1f}" x2="{0:.1f}" y2="{2:.1f}"/>)", t.x, y, y + 4)
                 << '\n';
            label(t.x, y + 16, time, t.anchor);
            if (!t.timecode.empty()) label(t.x, y + 31, t.timecode, t.anchor);
        }
        out_ << "</g>\n";
    }

    const Report &r_;
    std::ostream &out_;
    const std::vector<TimelineBin> &bins_;
    std::vector<uint64_t> starts_;  // ordinal of each bin's first frame
    uint64_t total_;
    size_t passes_ = 0;  // rows of a merged result's passes
    Geometry g_;
};

// A table: header cells, then rows of cells; cells starting with a tab are
// left-aligned text (already escaped).
class Table {
public:
    // The class and the headings are written without escaping, so they must be plain literals.
    // Nothing checks that a row has as many cells as there are headings.
    Table(std::ostream &out, const char *cls, std::initializer_list<const char *> head) : out_(out) {
        out_ << "<table class=\"" << cls << "\"><thead><tr>";
        for (const char *h : head) out_ << "<th>" << h << "</th>";
        out_ << "</tr></thead><tbody>\n";
    }
    // The table is closed when the object goes out of scope. Functions that write more after a
    // table therefore put it in a block of its own, or the next paragraph would land inside the
    // table body.
    ~Table() { out_ << "</tbody></table>\n"; }
    void row(std::initializer_list<std::string> cells) {
        out_ << "<tr>";
        // Cells are written as they are, so text from the report has to come through text(), which
        // escapes it and adds the tab that is removed here. An empty cell is tested first and
        // stays right-aligned.
        for (const std::string &c : cells)
            if (!c.empty() && c[0] == '\t') out_ << "<td class=\"text\">" << c.substr(1) << "</td>";
            else out_ << "<td>" << c << "</td>";
        out_ << "</tr>\n";
    }

private:
    std::ostream &out_;
};

std::string text(const std::string &s) {
    std::string t(1, '\t');
    t += esc(s);
    return t;
}
std::string num(uint64_t v) { return std::to_string(v); }

// Writes nothing when the list was complete. Call it after the table's scope has ended.
void omitted(std::ostream &out, uint64_t n, const char *what) {
    if (n) out << "<p class=\"note\">" << n << " more " << what << " not listed.</p>\n";
}

// An empty start gives a dash whatever the end is, and equal ends are shown once. The result isn't
// escaped, so callers pass it through text().
std::string range(const std::string &a, const std::string &b) {
    if (a.empty()) return "–";
    return a == b ? a : a + " – " + b;
}

void totals_table(const Report &r, std::ostream &out) {
    const ReportTotals &t = r.totals;
    out << "<h2>Totals</h2>\n";
    Table tab(out, "totals", {"frames", "duration", "audio frames", "audio errors", "even share", "concealed",
                              "damaged blocks", "constant blocks", "refused", "damaged", "missing", "no audio",
                              "filled with silence"});
    // The cells match the headings by position alone; a column added to one list must be added at
    // the same place in the other.
    tab.row({num(t.frames), hms(t.duration_seconds, true), num(t.audio_frames), num(t.error_samples()),
             percent(t.error_samples_even, t.error_samples()), num(t.concealed), num(t.damaged_blocks),
             num(t.constant_blocks), num(t.refused.frames), num(t.damaged.frames), num(t.gap.frames),
             num(t.no_audio.frames), num(t.silence_filled.frames)});
}

void recordings_table(const Report &r, std::ostream &out) {
    out << "<h2>Recordings</h2>\n";
    {
        Table tab(out, "recordings", {"#", "frames", "start", "end", "timecode", "recorded", "began with",
                                      "configuration", "audio errors", "even share", "without audio"});
        size_t n = 0;
        for (const Recording &x : r.recordings) {
            // Without a date the time is dropped as well, so that range() sees an empty string and
            // gives a dash rather than a lone time.
            const std::string recorded = range(x.start_date.empty() ? "" : x.start_date + " " + x.start_time,
                                               x.end_date.empty() ? "" : x.end_date + " " + x.end_time);
            const uint64_t errors = x.error_samples_even + x.error_samples_odd;
            tab.row({num(++n), frames_text(x.first_frame, x.last_frame), hms(x.start_pts, true), hms(x.end_pts, true),
                     text(range(x.first_timecode, x.last_timecode)), text(recorded), text(x.began_with),
                     x.config >= 0 ? num(uint64_t(x.config)) : "–", num(errors), percent(x.error_samples_even, errors),
                     num(x.frames_without_audio)});
        }
    }
    omitted(out, r.recordings_omitted, "recordings");
}

void configurations_table(const Report &r, std::ostream &out) {
    out << "<h2>Audio configurations</h2>\n";
    {
        Table tab(out, "configurations", {"#", "configuration", "layout", "frames", "lock", "samples per frame",
                                          "delivered", "nominal", "measured rate", "drift at end", "largest drift",
                                          "emphasis"});
        for (const ConfigRun &c : r.configurations) {
            std::string cadence;
            // Lists frame counts by samples per frame: the pairs (1600, 20) and (1602, 80) read
            // "1600 × 20, 1602 × 80".
            for (const auto &[samples, frames] : c.cadence)
                cadence += fmt::format("{}{} × {}", cadence.empty() ? "" : ", ", samples, frames);
            if (c.cadence_other_frames) cadence += fmt::format(", other × {}", c.cadence_other_frames);
            // Only the first frame is tested before both are read, so a run must have its first
            // and last frame set together.
            tab.row({num(c.index), text(config_summary(c.config)), text(c.config.layout),
                     c.first_frame ? frames_text(*c.first_frame, *c.last_frame) : "–", text(c.lock()), text(cadence),
                     num(c.samples_delivered), fmt::format("{:.1f}", c.samples_nominal()),
                     fmt::format("{:.2f} Hz", c.measured_rate()),
                     fmt::format("{:.1f} samples, {:.2f} ms", c.drift_samples(), c.drift_ms()),
                     fmt::format("{:.2f} ms at frame {}", c.drift_max_ms(), c.drift_max_frame),
                     text(!c.emphasis_frames ? "off"
                                             : fmt::format("on ({}) in {} of {} frames",
                                                           c.emphasis_fifty_fifteen ? "50/15 us" : "TC=0",
                                                           c.emphasis_frames, c.frames))});
        }
    }
    omitted(out, r.configurations_omitted, "configuration runs");
    // More drift entries than configuration runs means some run was split; with equal numbers this
    // table is left out.
    if (r.drift.size() > r.configurations.size()) {
        // Recordings split a run: the drift of each part.
        out << "<h2>Drift per recording</h2>\n";
        {
            Table tab(out, "drift", {"frames", "delivered", "nominal", "measured rate", "drift at end"});
            for (const Drift &d : r.drift)
                tab.row({frames_text(d.first_frame, d.last_frame), num(d.delivered), num(d.nominal()),
                         fmt::format("{:.2f} Hz", d.measured_rate()),
                         fmt::format("{:+} samples, {:+.3f} ms", d.drift_samples(), d.drift_ms())});
        }
        omitted(out, r.drift_omitted, "runs");
    }
    out << "<h2>Channels</h2>\n";
    Table tab(out, "channels", {"configuration", "channel", "audio errors", "even share", "concealed", "damaged blocks",
                                "constant blocks", "peak dBFS", "RMS dBFS", "silent"});
    // One row for each channel of each run, with the run's index repeated in the first column to
    // tie it to the table above.
    for (const ConfigRun &c : r.configurations)
        for (const ChannelTotals &ch : c.channels)
            tab.row({num(c.index), text(ch.name), num(ch.error_samples()), percent(ch.error_samples_even, ch.error_samples()),
                     num(ch.concealed), num(ch.damaged_blocks), num(ch.constant_blocks), db(ch.peak_dbfs()), db(ch.rms_dbfs()),
                     ch.nonzero ? "no" : "yes"});
}

void runs_tables(const Report &r, std::ostream &out) {
    out << "<h2>Damaged audio</h2>\n";
    if (r.error_runs.empty()) {
        out << "<p class=\"note\">No frame has error-coded samples, damaged or constant blocks.</p>\n";
    } else {
        Table tab(out, "damaged-audio", {"frames", "count", "audio errors", "even share", "damaged blocks", "constant blocks"});
        for (const ErrorRun &x : r.error_runs) {
            const uint64_t errors = x.error_samples_even + x.error_samples_odd;
            tab.row({frames_text(x.first, x.last), num(x.frames), num(errors), percent(x.error_samples_even, errors),
                     num(x.damaged_blocks), num(x.constant_blocks)});
        }
    }
    omitted(out, r.error_runs_omitted, "runs of damaged audio");
    if (!r.concealed_runs.empty()) {
        out << "<h2>Concealed runs</h2>\n";
        {
            Table tab(out, "concealed", {"configuration", "channel", "first sample", "samples", "frame",
                                         "DIF sequence", "method"});
            for (const ReportConcealedRun &c : r.concealed_runs) {
                // The run's index can lie beyond the configurations listed. The name is then
                // unknown and the cell falls back to a number counted from 1, so channel index 0
                // reads "channel 1".
                const std::vector<std::string> *names =
                    c.config < r.configurations.size() ? &r.configurations[c.config].config.channel_names : nullptr;
                tab.row({num(c.config),
                         text(names && c.run.channel < names->size() ? (*names)[c.run.channel]
                                                                      : fmt::format("channel {}", c.run.channel + 1)),
                         num(c.run.first_sample), num(c.run.samples), num(c.run.frame),
                         c.run.dif_sequence ? num(*c.run.dif_sequence) : "–", text(conceal_method_name(c.run.method))});
            }
        }
        omitted(out, r.concealed_runs_omitted, "concealed runs");
    }
    out << "<h2>Frames without audio</h2>\n";
    if (r.frame_runs.empty()) {
        out << "<p class=\"note\">Every frame carries audio.</p>\n";
    } else {
        Table tab(out, "without-audio", {"frames", "count", "kind", "filled with silence", "reason"});
        for (const FrameRun &x : r.frame_runs)
            tab.row({frames_text(x.first, x.last), num(x.frames), text(frame_kind_name(x.kind)), num(x.silence_filled),
                     text(x.reason)});
    }
    omitted(out, r.frame_runs_omitted, "runs without audio");
    // Leaves the function when there are no events, so anything added below would be skipped too.
    if (r.markers.empty()) return;
    out << "<h2>Events</h2>\n";
    {
        Table tab(out, "events", {"frame", "time", "timecode", "event", "detail"});
        for (const Marker &m : r.markers) {
            std::string what = marker_name(m.kind);
            // Works on a copy: the name with underscores stays as it is for the CSS classes, and
            // only the text shown here gets spaces.
            std::replace(what.begin(), what.end(), '_', ' ');
            tab.row({num(m.frame), hms(m.pts, true), text(m.timecode), text(what), text(m.detail)});
        }
    }
    omitted(out, r.markers_omitted, "events");
}

}  // namespace

void write_html(const Report &r, std::ostream &out) {
    out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>Audio report: "
        << esc(r.input.file) << "</title>\n<style>" << style << "</style></head>\n<body><main>\n";
    out << "<h1>" << esc(r.input.file) << "</h1>\n";
    out << "<div class=\"meta\">" << esc(r.input.system) << " · " << esc(r.input.layout) << " · "
        << esc(r.input.container) << " · " << r.input.size << " bytes · " << r.totals.frames << " frames · "
        << hms(r.totals.duration_seconds, false) << "</div>\n";
    // The status word of the verdict in bold: "damaged: ..." or "clean".
    const std::string head = r.status + ": ";
    // The status is also the CSS class that colours the box, so it has to be a single word known
    // to the style sheet.
    out << "<div class=\"verdict " << esc(r.status) << "\">";
    // True when the verdict starts with the status and a colon. For the status "damaged" and the
    // verdict "damaged: 3 frames", the word goes in bold and "3 frames" follows. A verdict in any
    // other form is written whole.
    if (r.verdict.rfind(head, 0) == 0) out << "<strong>" << esc(r.status) << "</strong>: " << esc(r.verdict.substr(head.size()));
    else if (r.verdict == r.status) out << "<strong>" << esc(r.verdict) << "</strong>";
    else out << esc(r.verdict);
    out << "</div>\n";
    TimelineSvg(r, out).write();
    out << "<p class=\"caption\">Each bin spans " << r.timeline.frames_per_bin
        << (r.timeline.frames_per_bin == 1 ? " frame" : " frames")
        << "; error-coded samples per bin on a square-root scale, even DIF sequences above the line, odd below"
        << (r.merge ? "; the merged result's, and under the bands each pass's own (darker where more; grey where the "
                      "pass lacks frames)"
                    : "")
        << ".</p>\n";
    totals_table(r, out);
    recordings_table(r, out);
    configurations_table(r, out);
    runs_tables(r, out);
    out << "</main></body></html>\n";
}

}  // namespace dvaudio
