#pragma once
// What a hook keeps of the application. The platform owns every hook for the life
// of a web view, and the web view belongs to the application, so a hook that held a
// full handle would keep its own owner alive; it keeps this weak reference instead
// and gets a handle back for the duration of a call.

#include "platform/app.h"

#include <memory>
#include <optional>

namespace qm::shell {

class AppRef {
public:
    explicit AppRef(const platform::AppHandle& app) : m_core(app.core()) {}

    // A handle while the application exists.
    std::optional<platform::AppHandle> lock() const
    {
        if (auto core = m_core.lock())
            return platform::AppHandle(std::move(core));
        return std::nullopt;
    }

private:
    std::weak_ptr<platform::detail::AppCore> m_core;
};

} // namespace qm::shell
