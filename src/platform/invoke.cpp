#include "platform/invoke.h"

#include <mutex>

namespace qm::platform {

struct Responder::State {
    std::mutex mutex;
    bool answered = false;
    Sink sink;
};

namespace {

// The first answer takes the sink; later ones find it gone. The sink is called
// outside the lock, so a sink that answers again (or blocks) cannot deadlock.
template <typename State>
Responder::Sink take_sink(State* state)
{
    if (!state)
        return nullptr;
    std::lock_guard lock(state->mutex);
    if (state->answered)
        return nullptr;
    state->answered = true;
    return std::move(state->sink);
}

} // namespace

Responder::Responder(Sink sink) : m_state(std::make_shared<State>())
{
    m_state->sink = std::move(sink);
}

void Responder::resolve(std::string json_body)
{
    if (auto sink = take_sink(m_state.get()))
        sink(true, std::move(json_body));
}

void Responder::reject(std::string message)
{
    if (auto sink = take_sink(m_state.get()))
        sink(false, std::move(message));
}

bool Responder::answered() const
{
    if (!m_state)
        return false;
    std::lock_guard lock(m_state->mutex);
    return m_state->answered;
}

} // namespace qm::platform
