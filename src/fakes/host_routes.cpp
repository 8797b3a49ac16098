// Routing and recording: the routes, the scripted faults per route and call, the record of
// every request and of the connections that carried one, and a route run under its fault.
#include "fakes/host_impl.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace fakes {

std::string Recorded::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

Host& Host::Route(std::string method, const std::string& pattern, Handler handler,
                  std::string name) {
  if (name.empty()) name = method + " " + pattern;
  impl_->routes.push_back(
      {std::move(method), std::regex(pattern), std::move(handler), std::move(name)});
  return *this;
}

Host& Host::Get(const std::string& p, Handler h, std::string n) {
  return Route("GET", p, std::move(h), std::move(n));
}
Host& Host::Post(const std::string& p, Handler h, std::string n) {
  return Route("POST", p, std::move(h), std::move(n));
}
Host& Host::Put(const std::string& p, Handler h, std::string n) {
  return Route("PUT", p, std::move(h), std::move(n));
}
Host& Host::Patch(const std::string& p, Handler h, std::string n) {
  return Route("PATCH", p, std::move(h), std::move(n));
}
Host& Host::Delete(const std::string& p, Handler h, std::string n) {
  return Route("DELETE", p, std::move(h), std::move(n));
}

Host& Host::Otherwise(Handler handler) {
  impl_->otherwise = std::move(handler);
  return *this;
}

void Host::Fail(const std::string& route, int call, Fault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults[{route, call}] = std::move(fault);
}

void Host::Script(const std::string& route, std::vector<Fault> answers) {
  std::lock_guard lock(impl_->mutex);
  if (answers.empty()) {
    impl_->scripts.erase(route);
  } else {
    impl_->scripts[route] = std::deque<Fault>(answers.begin(), answers.end());
  }
}

void Host::ClearFaults() {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.clear();
  impl_->faults.clear();
}

bool Host::HasRoute(const std::string& route) const {
  return std::ranges::any_of(impl_->routes, [&](const auto& r) { return r.name == route; });
}

std::size_t Host::Calls(const std::string& route) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->calls.find(route);
  return it == impl_->calls.end() ? 0 : it->second;
}

std::vector<Recorded> Host::Requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

void Host::ClearRequests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

std::size_t Host::Connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->carried.size();
}

void Host::ResetConnections() {
  std::lock_guard lock(impl_->mutex);
  impl_->carried.clear();
}

const Host::Impl::RouteEntry* Host::Impl::Dispatch(httplib::Request& req, std::size_t connection,
                                                   std::optional<Fault>& fault) {
  const RouteEntry* route = nullptr;
  for (const RouteEntry& r : routes) {
    if (r.method == req.method && std::regex_match(req.path, req.matches, r.pattern)) {
      route = &r;
      break;
    }
  }
  std::lock_guard lock(mutex);
  Recorded rec{route ? route->name : "",
               req.method,
               req.target,
               req.path,
               req.headers,
               req.body,
               connection};
  requests.push_back(std::move(rec));
  carried.insert(connection);
  if (route) {
    std::size_t call = ++calls[route->name];
    if (auto script = scripts.find(route->name); script != scripts.end()) {
      fault = script->second.front();
      if (script->second.size() > 1) script->second.pop_front();
      return route;
    }
    auto it = faults.find({route->name, static_cast<int>(call)});
    if (it == faults.end()) it = faults.find({route->name, 0});
    if (it != faults.end()) fault = it->second;
  }
  return route;
}

httplib::Response Host::Impl::Run(const RouteEntry* route, const httplib::Request& req,
                                  const std::optional<Fault>& fault) {
  httplib::Response res;
  if (fault && fault->kind == Fault::Kind::kAnswer) {
    res.status = fault->status;
  } else {
    try {
      if (route) {
        route->handler(req, res);
      } else if (otherwise) {
        otherwise(req, res);
      } else {
        res.status = 404;
      }
    } catch (...) {
      res = httplib::Response();
      res.status = 500;
    }
    if (res.status == -1) res.status = 200;
  }
  if (fault &&
      (fault->kind == Fault::Kind::kAnswer || fault->kind == Fault::Kind::kAnswerAfterRun)) {
    res = httplib::Response();
    res.status = fault->status;
    res.body = fault->body;
    for (const auto& [k, v] : fault->headers) res.set_header(k, v);
  }
  return res;
}

}  // namespace fakes
