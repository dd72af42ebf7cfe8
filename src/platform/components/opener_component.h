#pragma once
// The system opener: hands URLs to the default browser or mail client. Adds a page
// script that sends new-window link clicks to its URL command.

#include "platform/component.h"

namespace qm::platform {

class OpenerComponent final : public Component {
public:
    std::string_view name() const override { return "opener"; }
    std::vector<std::string> page_scripts() const override;
    bool invoke(std::string_view command, Invoke& call) override;
};

} // namespace qm::platform
