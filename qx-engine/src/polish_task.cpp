#include "qx/engine/polish_task.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "qx/engine/event_sink.hpp"
#include "qx/engine/ui_event.hpp"
#include "qx/log.hpp"
#include "qx/rt/oneshot.hpp"
#include "qx/rt/select.hpp"
#include "qx/rt/task_set.hpp"

namespace qx::engine {

namespace {

namespace asio = boost::asio;
using Outcome = std::expected<std::string, llm::LlmError>;

constexpr std::string_view kTarget = "qx_engine::polish";
// Earlier lines of the same stream looked at, and how many of them go with the request.
constexpr std::size_t kContextCandidates = 3;
constexpr std::size_t kContextLines = 2;

// Runs one exchange and hands its outcome back; the polish loop abandons it (aborts
// this task) when the session ends first.
asio::awaitable<void> exchange(Polisher polish, llm::PolishRequest request, rt::OneshotSender<Outcome> reply) {
    auto polishing = polish(std::move(request));
    auto outcome = co_await std::move(polishing);
    (void)reply.send(std::move(outcome));
}

}  // namespace

std::optional<llm::PolishRequest> polish_request_for(const PieceStore& store, const std::vector<GlossaryTerm>& terms,
                                                     const PolishJob& job) {
    const Segment* line = store.live_segment(job.id);
    if (line == nullptr) return std::nullopt;

    // The stream's final lines up to this one (lines that became final after it, while
    // the job waited, are no context of it), oldest first, without those that repeat
    // this line's source (the line itself among them).
    std::vector<const Segment*> recent;
    const auto& finals = store.final_segments();
    const std::size_t upto = store.final_position(job.id).value_or(finals.size() - 1) + 1;
    for (auto it = finals.rbegin() + static_cast<std::ptrdiff_t>(finals.size() - upto);
         it != finals.rend() && recent.size() < kContextCandidates; ++it) {
        if (it->stream == job.channel) recent.push_back(&*it);
    }
    std::reverse(recent.begin(), recent.end());
    std::vector<llm::PolishContext> context;
    for (const Segment* s : recent) {
        if (s->source_text == line->source_text || context.size() == kContextLines) continue;
        context.push_back({s->source_text, s->polished_target ? *s->polished_target : s->target_text});
    }

    // Terms into the line's language, from any source language, in list order.
    std::vector<llm::PolishTerm> glossary;
    for (const auto& t : terms) {
        if (t.target_lang != line->target_lang) continue;
        const bool translated = t.mode == GlossaryMode::Translate && t.target.has_value();
        glossary.push_back({t.source, translated ? t.target : std::nullopt});
    }

    return llm::PolishRequest{.source = line->source_text,
                              .draft = line->target_text,
                              .glossary = std::move(glossary),
                              .context = std::move(context),
                              .target_language = line->target_lang};
}

asio::awaitable<void> polish_task(rt::MpscReceiver<PolishJob> jobs, std::shared_ptr<SharedPieceStore> pieces,
                                  std::shared_ptr<const SessionTermList> terms, std::shared_ptr<EventSink> sink,
                                  std::shared_ptr<const llm::LlmClient> client, rt::CancellationToken cancel) {
    Polisher polish = [client = std::move(client)](llm::PolishRequest request) {
        return client->polish(std::move(request));
    };
    co_await polish_loop(std::move(jobs), std::move(pieces), std::move(terms), std::move(sink), std::move(polish),
                         std::move(cancel));
}

asio::awaitable<void> polish_loop(rt::MpscReceiver<PolishJob> jobs, std::shared_ptr<SharedPieceStore> pieces,
                                  std::shared_ptr<const SessionTermList> terms, std::shared_ptr<EventSink> sink,
                                  Polisher polish, rt::CancellationToken cancel) {
    // The exchange in flight; leaving the loop destroys the set, which abandons it.
    rt::TaskSet in_flight(co_await asio::this_coro::executor);
    for (;;) {
        // The next job, or the end of the session.
        auto next = co_await rt::select(rt::fair, rt::on_cancel(cancel), rt::on_recv(jobs));
        if (next.index() == 0) co_return;
        auto& job = std::get<1>(next);
        if (!job) co_return;  // both streams are gone and nothing is left

        // The request from the line as it is now (store lock, then the term list's).
        auto request = pieces->with([&](const PieceStore& store) {
            std::shared_lock terms_lock(terms->mutex);
            return polish_request_for(store, terms->terms, *job);
        });
        if (!request) continue;  // the line was evicted meanwhile
        const std::string draft = request->draft;

        // The exchange, without any lock held.
        auto [reply_tx, reply_rx] = rt::Oneshot<Outcome>::channel();
        in_flight.spawn(exchange(polish, std::move(*request), std::move(reply_tx)));
        auto done = co_await rt::select(rt::biased, rt::on_cancel(cancel), rt::on_reply(reply_rx));
        if (done.index() == 0) co_return;
        while (auto collected = in_flight.try_join_next()) {
            if (!*collected) break;
        }
        auto& outcome = std::get<1>(done);
        if (!outcome) {
            // The exchange threw; that is a fault of ours, not the endpoint's.
            log::warn(kTarget, "polish failed", {{"error", log::Display{"internal"}}});
            continue;
        }
        if (!*outcome) {
            log::warn(kTarget, "polish failed", {{"error", log::Display{outcome->error().message()}}});
            continue;
        }
        if (**outcome == draft) continue;  // nothing better than the draft

        auto polished = pieces->with([&](PieceStore& store) { return store.apply_polish(job->id, std::move(**outcome)); });
        if (polished) sink->emit(UiEvent::SegmentUpdate{std::move(*polished)});
    }
}

}  // namespace qx::engine
