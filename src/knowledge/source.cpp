#include "knowledge/source.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

namespace talix::knowledge {

std::string_view source_kind_name(SourceKind kind) {
    switch (kind) {
        case SourceKind::note: return "note";
        case SourceKind::file: return "file";
        case SourceKind::attachment: return "attachment";
    }
    return "note";
}

std::optional<SourceKind> source_kind_from_name(std::string_view name) {
    if (name == "note") return SourceKind::note;
    if (name == "file") return SourceKind::file;
    if (name == "attachment") return SourceKind::attachment;
    return std::nullopt;
}

std::vector<Passage> distinct_sources_first(std::vector<Passage> ranked, std::size_t limit) {
    std::vector<Passage> out;
    std::vector<Passage> later;
    std::set<std::pair<SourceKind, std::string>> sources;
    for (Passage& passage : ranked) {
        if (sources.insert({passage.kind, passage.source_id}).second && out.size() < limit) {
            out.push_back(std::move(passage));
        } else {
            later.push_back(std::move(passage));
        }
    }
    for (Passage& passage : later) {
        if (out.size() == limit) break;
        out.push_back(std::move(passage));
    }
    return out;
}

std::vector<Passage> fuse_by_rank(const std::vector<std::vector<Passage>>& lists, std::size_t limit) {
    std::vector<Passage> fused;
    std::vector<double> scores;
    std::map<std::tuple<SourceKind, std::string, std::uint64_t>, std::size_t> index;
    for (const auto& list : lists) {
        for (std::size_t rank = 0; rank < list.size(); ++rank) {
            const Passage& passage = list[rank];
            const double score = 1.0 / (RANK_FUSION_K + static_cast<double>(rank + 1));
            auto [at, added] = index.try_emplace({passage.kind, passage.source_id, passage.offset}, fused.size());
            if (added) {
                fused.push_back(passage);
                scores.push_back(score);
            } else {
                scores[at->second] += score;
            }
        }
    }
    std::vector<std::size_t> order(fused.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
    std::vector<Passage> out;
    for (std::size_t i = 0; i < order.size() && out.size() < limit; ++i) {
        out.push_back(std::move(fused[order[i]]));
        out.back().score = scores[order[i]];
    }
    return out;
}

std::vector<std::string> Source::left_out_sources() const {
    if (auto sentence = left_out()) return {std::move(*sentence)};
    return {};
}

std::string Source::unsearched(std::string_view) const {
    return "Some of your knowledge could not be searched. Ask again in a moment.";
}

}  // namespace talix::knowledge
