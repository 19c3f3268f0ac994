// The points where subsystems not yet part of the server plug in. Each answers "not available":
// the read-access broker never grants (the asset request gets the 403 problem answer), open offers and
// automatic registration are off, live-sync publication does nothing, and documents have no helpers.
#include "server/server.hpp"

namespace server {

bool Server::brokerAwait(http::Request&, const std::string&) { return false; }
bool Server::shouldAutoRegister(const http::Request&, const std::string&) { return false; }
bool Server::shouldOfferOpen(const http::Request&, const std::string&) { return false; }
Server::AutoRegistration Server::autoRegister(http::ResponseWriter&, http::Request&, const std::string&) {
  return {};
}
void Server::serveReadOnlyWithBanner(http::ResponseWriter&, int, const std::string&) {}
void Server::acceptServerReplacement(const std::string&) {}
void Server::broadcastDiskHTML(session::File&, std::string_view, const std::string&) {}
void Server::notifyWarning(session::File&, const std::string&) {}
bool Server::emptyPending(const std::string&) { return false; }

std::pair<std::string, std::vector<Server::HelperInfo>> Server::helperDiscovery(const std::string&) {
  return {};
}

}  // namespace server
