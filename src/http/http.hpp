// The HTTP layer in one include: server, request and response, router, streams, conditional content,
// multipart forms, cookies and URL helpers.
#pragma once

#include "http/content.hpp"
#include "http/cookie.hpp"
#include "http/header.hpp"
#include "http/multipart.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/stream.hpp"
#include "http/url.hpp"
