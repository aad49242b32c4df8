// Images handed to Studio over loopback: a small HTTP server on 127.0.0.1, on a port the
// system picks, for one file tool call, serving each image at a random path. Studio fetches
// the links; the server closes when the call ends. It answers a GET of one of its paths with
// the image and anything else with 404, one request per connection, and gives a client 10 s
// to send its request's head.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "controller/fetch.h"

namespace corvantis::controller {

class imageServer {
 public:
  // Serves `images`; the input error "image_serve_failed" when no port could be had.
  static base::Result<std::unique_ptr<imageServer>> Serve(std::vector<image> images);
  // Closes the server and waits for it to end.
  ~imageServer();
  imageServer(const imageServer&) = delete;
  imageServer& operator=(const imageServer&) = delete;

  // "http://127.0.0.1:" + port + "/" + 32 hexadecimal digits + "." + extension, one per
  // image, in order.
  const std::vector<std::string>& Links() const;
  int Port() const;

 private:
  struct impl;
  explicit imageServer(std::unique_ptr<impl> i);
  std::unique_ptr<impl> i_;
};

}  // namespace corvantis::controller
