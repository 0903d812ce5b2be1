// The machine-readable announcement of a running devcloud: one JSON object
// with its ports, addresses and CA file, published whole (written beside the
// target and renamed over it) so that a reader never sees part of it.
#pragma once

#include <cstdio>
#include <string>

namespace devcloud {

// Where the devcloud listens, as announced once every listener is up.
struct ready_facts {
  bool http = false;
  std::string host;           // named in tokens and endpoints
  std::string listen;         // address of the service port
  int port = 0;               // token service, proxy API and tunnel
  int control_port = 0;       // control interface on 127.0.0.1
  std::string ca_file;        // "" in --http mode or without a CA
  std::string public_listen;  // address of the tunnel's public ports
  long pid = 0;
};

// A ready file on its way: PATH.tmp is open from ready_file_open until
// ready_file_publish renames it to PATH.
struct ready_file {
  std::string path;
  std::FILE* tmp = nullptr;
};

// The JSON text of facts (one object, one line, ending in a newline).
std::string ready_json(const ready_facts& facts);
// Removes a PATH left from before and creates PATH.tmp for writing (before
// anything listens, so that a path that cannot be written stops the start);
// false with error set on failure.
bool ready_file_open(ready_file& rf, const std::string& path, std::string& error);
// Writes text to PATH.tmp, closes it and renames it to PATH; on failure the
// temporary file is removed and error says why.
bool ready_file_publish(ready_file& rf, const std::string& text, std::string& error);
// Removes PATH (and PATH.tmp if still open); nothing when no path was given.
void ready_file_remove(ready_file& rf);

}  // namespace devcloud
