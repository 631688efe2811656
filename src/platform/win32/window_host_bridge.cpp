#include "platform/win32/window_host_bridge.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "platform/system.hpp"

namespace vistrel::platform::win32 {
namespace {

constexpr const char* PAGE_CALL_THREAD = "VistrelPageCall";

}  // namespace

PageCallChannel::PageCallChannel(std::string trusted_origin, BridgeDispatcher dispatcher, Post post)
    : _trusted_origin(std::move(trusted_origin)), _dispatcher(std::move(dispatcher)), _post(std::move(post)) {}

PageCallChannel::~PageCallChannel() {
    std::list<Call> calls;
    {
        std::lock_guard guard(_calls_lock);
        _closed = true;
        calls.swap(_calls);
    }
    for (auto& call : calls) call.thread.join();
}

bool PageCallChannel::receive(const std::string& source, const std::string& message) {
    // An empty trusted origin would let any page in: refuse everything instead.
    if (_trusted_origin.empty() || !source.starts_with(_trusted_origin)) return false;
    const Json request = Json::parse(message, nullptr, false);
    if (!request.is_object()) return false;
    const auto id = request.find("id");
    const auto method = request.find("method");
    if (id == request.end() || !id->is_number_integer() || method == request.end() || !method->is_string())
        return false;
    const auto args = request.find("args");
    const Json arguments = args != request.end() && args->is_array() ? *args : Json::array();

    std::lock_guard guard(_calls_lock);
    if (_closed) return false;  // the program is ending: nobody waits for the answer
    _join_finished_calls();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([this, id = id->get<long long>(), name = method->get<std::string>(), arguments, done] {
        _run_call(id, name, arguments);
        {
            std::lock_guard guard(_calls_lock);
            done->store(true);
        }
        _calls_changed.notify_all();
    });
    _calls.push_back(Call{std::move(thread), std::move(done)});
    return true;
}

void PageCallChannel::_run_call(long long id, const std::string& method, const Json& args) {
    set_os_thread_name(PAGE_CALL_THREAD);
    const BridgeAnswer answer = run_bridge_call(_dispatcher, method, args);
    const std::string text =
        bridge_answer_message(id, answer).dump(-1, ' ', false, Json::error_handler_t::replace);
    try {
        _post(text);
    } catch (const std::runtime_error&) {
        // The window closed while the call ran; nobody waits for the answer.
    }
}

bool PageCallChannel::end_calls(std::chrono::milliseconds grace) {
    std::unique_lock lock(_calls_lock);
    _closed = true;
    _calls_changed.wait_for(lock, grace, [this] {
        return std::all_of(_calls.begin(), _calls.end(), [](const Call& call) { return call.done->load(); });
    });
    _join_finished_calls();
    return _calls.empty();
}

void PageCallChannel::_join_finished_calls() {
    _calls.remove_if([](Call& call) {
        if (!call.done->load()) return false;
        call.thread.join();
        return true;
    });
}

}  // namespace vistrel::platform::win32
