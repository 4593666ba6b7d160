/*
 * Runs a configuration build on its own pthread with a requested stack size and blocks until it
 * ends. A Job on the caller's stack carries the build function in and either the built Config or
 * failure text out. Attribute, creation and join errors become Result errors with strerror text.
 */
#include "config/startup.hpp"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <optional>
#include <string>

namespace tw::config {
namespace {

// The caller reads result and failure only after pthread_join, so they need no lock.
struct Job {
  Config (*build)() = nullptr;
  std::optional<Config> result;
  std::string failure;
};

void* run_job(void* arg) {
  auto* job = static_cast<Job*>(arg);
  // Nothing may unwind out of a thread start routine; a failure is handed
  // back as text instead.
  try {
    job->result = job->build();
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown error";
  }
  return nullptr;
}

// Example: 8 << 20 gives "an 8 MiB stack", and 1000 gives "a stack of 1000 bytes".
std::string stack_words(std::size_t bytes) {
  if (bytes % (std::size_t{1} << 20) == 0) {
    std::size_t mib = bytes >> 20;
    // "an 8", "an 11", "an 18": the numbers that are read with a vowel sound.
    std::string n = std::to_string(mib);
    bool vowel = n[0] == '8' || n == "11" || n == "18";
    return std::string(vowel ? "an " : "a ") + n + " MiB stack";
  }
  return "a stack of " + std::to_string(bytes) + " bytes";
}

}  // namespace

Result<Config> construct_on_thread(Config (*build)(), std::size_t stack_bytes) {
  auto no_thread = [&](int rc) {
    return err("failed to start the configuration thread: no thread with " + stack_words(stack_bytes) +
               " could be created (" + std::strerror(rc) + ")");
  };
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return no_thread(rc);
  // If setstacksize fails, pthread_create is skipped, but attr is still destroyed before the error
  // returns.
  rc = pthread_attr_setstacksize(&attr, stack_bytes);
  Job job;
  job.build = build;
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, run_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return no_thread(rc);
  rc = pthread_join(thread, nullptr);
  if (rc != 0) return err(std::string("waiting for the configuration thread failed (") + std::strerror(rc) + ")");
  // An empty result means build threw, so failure holds its text.
  if (!job.result)
    return err("constructing the generated configuration failed during creation (" + job.failure + ")");
  return *std::move(job.result);
}

Result<Config> construct_on_thread(std::size_t stack_bytes) { return construct_on_thread(&construct, stack_bytes); }

}  // namespace tw::config
