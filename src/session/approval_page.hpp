// ApprovalPage: what the approval manager needs of the player page's side (the player hub in the
// program, which sits in a layer above): a message to every page, and a provider the hub asks
// for the waiting request when a page connects. Thread and lock rules are the implementation's
// (player/player_hub.hpp).
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vistrel {

class ApprovalPage {
public:
    using PendingApprovalProvider = std::function<std::optional<std::string>()>;

    // A text message to every page.
    virtual void broadcast(const std::string& text) = 0;
    virtual void set_pending_approval_provider(PendingApprovalProvider provider) = 0;

protected:
    ~ApprovalPage() = default;
};

}  // namespace vistrel
