// A completion token that marks its handler as the continuation of the task that started the
// operation. An operation that finishes at once (a write the socket takes whole, say) then hands
// its result to the calling thread after the current handler instead of waking another thread of
// the pool, which on a busy machine costs more than the operation itself.
#pragma once

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>

#include <type_traits>
#include <utility>

namespace norvel::nats::detail {

template <class Token>
struct as_continuation_t {
  Token token;
};

template <class Token>
as_continuation_t<std::decay_t<Token>> as_continuation(Token&& token) {
  return {std::forward<Token>(token)};
}

template <class Handler>
class continuation_handler {
 public:
  explicit continuation_handler(Handler handler) : handler_(std::move(handler)) {}

  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler_)(std::forward<Args>(args)...);
  }

  friend bool asio_handler_is_continuation(continuation_handler*) { return true; }

  Handler const& inner() const noexcept { return handler_; }

 private:
  Handler handler_;
};

}  // namespace norvel::nats::detail

namespace boost::asio {

// The executor, allocator and cancellation slot stay those of the wrapped handler.
template <template <class, class> class Associator, class Handler, class Default>
struct associator<Associator, norvel::nats::detail::continuation_handler<Handler>, Default>
    : Associator<Handler, Default> {
  static typename Associator<Handler, Default>::type get(
      norvel::nats::detail::continuation_handler<Handler> const& h) noexcept {
    return Associator<Handler, Default>::get(h.inner());
  }
  static auto get(norvel::nats::detail::continuation_handler<Handler> const& h, Default const& d) noexcept
      -> decltype(Associator<Handler, Default>::get(h.inner(), d)) {
    return Associator<Handler, Default>::get(h.inner(), d);
  }
};

template <class Token, class... Signatures>
struct async_result<norvel::nats::detail::as_continuation_t<Token>, Signatures...> {
  template <class Initiation, class RawToken, class... Args>
  static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
    Token inner = std::forward<RawToken>(token).token;
    return async_initiate<Token, Signatures...>(
        [init = std::forward<Initiation>(initiation)](auto&& handler, auto&&... a) mutable {
          using H = std::decay_t<decltype(handler)>;
          std::move(init)(norvel::nats::detail::continuation_handler<H>(std::forward<decltype(handler)>(handler)),
                          std::forward<decltype(a)>(a)...);
        },
        inner, std::forward<Args>(args)...);
  }
};

}  // namespace boost::asio
