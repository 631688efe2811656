#include <exception>

#include "platform/window_host.hpp"

namespace vistrel::platform {

std::string bridge_shim_script(const std::vector<std::string>& methods, const std::string& post_expression,
                               const std::string& listen_expression) {
    const Json names(methods);
    // A host that answers by message hands each {id, ok, value} to the same settle function.
    const std::string listen =
        listen_expression.empty()
            ? std::string()
            : "  (" + listen_expression +
                  R"JS()((answer) => { if (answer && typeof answer === "object") settle(answer.id, answer.ok === true, answer.value); });
)JS";
    return R"JS((() => {
  if (window.)JS" + std::string(BRIDGE_GLOBAL) + R"JS() return;
  const pending = new Map();
  let nextId = 1;
  const post = (text) => )JS" + post_expression + R"JS(;
  const call = (method, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    try { post(JSON.stringify({ id, method, args })); }
    catch (error) { pending.delete(id); reject(error); }
  });
  const settle = (id, ok, value) => {
    const waiting = pending.get(id);
    if (!waiting) return;
    pending.delete(id);
    if (ok) waiting.resolve(value === null ? undefined : value);
    else waiting.reject(new Error(String(value)));
  };
  Object.defineProperty(window, "__vistrelHostSettle", { value: settle });
)JS" + listen + R"JS(  const api = {};
  for (const name of )JS" + names.dump() + R"JS() api[name] = (...args) => call(name, args);
  Object.defineProperty(window, ")JS" + std::string(BRIDGE_GLOBAL) + R"JS(", { value: Object.freeze(api) });
  const ready = () => window.dispatchEvent(new Event(")JS" + std::string(BRIDGE_READY_EVENT) + R"JS("));
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", ready, { once: true });
  else ready();
})();
)JS";
}

Json bridge_answer_message(long long id, const BridgeAnswer& answer) {
    return Json{{"id", id}, {"ok", answer.ok}, {"value", answer.value}};
}

BridgeAnswer run_bridge_call(const BridgeDispatcher& dispatcher, const std::string& method, const Json& args) {
    try {
        return {true, dispatcher(method, args)};
    } catch (const std::exception& error) {
        return {false, error.what()};
    } catch (...) {
        return {false, "unknown error"};
    }
}

}  // namespace vistrel::platform
