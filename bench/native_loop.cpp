// The ceiling of velmora's design: the module's per-transfer work through libcurl, with no
// interpreter in between. usage: native_loop URL N
// After one untimed transfer it runs N more and prints the loop's wall and CPU seconds on stderr.
#include <curl/curl.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace {

// 64 KiB, the same size as the module's log buffer, so each write(2) carries as much as velmora's
// does.
constexpr size_t kLogBufferSize = 64 * 1024;

struct FreeBuffer {
    void operator()(char *buffer) const noexcept { std::free(buffer); }
};

// libcurl fails the transfer with CURLE_WRITE_ERROR when the count returned is short of nmemb.
size_t write_data(void *ptr, size_t size, size_t nmemb, void *stream)
{
    return std::fwrite(ptr, size, nmemb, static_cast<FILE *>(stream));
}

// Returning 0 means libcurl never reads the process's stdin as an upload body.
size_t read_nothing(char *, size_t, size_t, void *)
{
    return 0;
}

// The module runs the interpreter's signal handlers here; a C++ program checks its own flag.
volatile std::sig_atomic_t interrupted = 0;

// A nonzero return aborts the transfer. libcurl calls this only because CURLOPT_NOPROGRESS is set
// to 0.
int stop_when_interrupted(void *, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return interrupted;
}

// Sets the options, opens href.log truncated, runs one transfer and prints the report. Returns
// false on any failure or after SIGINT.
bool perform(CURL *curl, const char *url)
{
    if (curl_easy_setopt(curl, CURLOPT_URL, url) != CURLE_OK)
        return false;
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_data);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_nothing);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, stop_when_interrupted);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    FILE *fp = std::fopen("href.log", "w");
    if (fp == nullptr)
        return false;
    // This is freed only when the function returns, after fclose, so the stream never writes into
    // freed memory. A failed malloc leaves stdio's own buffer in place.
    std::unique_ptr<char, FreeBuffer> buffer(static_cast<char *>(std::malloc(kLogBufferSize)));
    if (buffer)
        std::setvbuf(fp, buffer.get(), _IOFBF, kLogBufferSize);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, fp);
    CURLcode res = curl_easy_perform(curl);
    // fclose writes out the last buffered bytes, so a failure there fails the transfer too.
    if (std::fclose(fp) != 0 || interrupted || res != CURLE_OK)
        return false;
    std::puts("JavaScript scanning completed.");
    std::printf("Debug output: %s\n", "code_output");
    std::puts("Model settings: linked = 'tarsek', customer = 'tarseks'");
    std::fflush(stdout);
    return true;
}

// CPU time of the whole process, all threads: tv_sec 2 and tv_nsec 500000000 give 2.5.
double cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: native_loop URL N\n");
        return 2;
    }
    // atol gives 0 for text that is not a number, so no transfer is timed.
    const long n = std::atol(argv[2]);
    std::signal(SIGINT, [](int) { interrupted = 1; });
    CURL *curl = curl_easy_init();
    // This untimed transfer sets up libcurl and a connection that the handle may reuse.
    if (curl == nullptr || !perform(curl, argv[1]))
        return 1;
    const double cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) {
        if (!perform(curl, argv[1])) {
            std::fprintf(stderr, "native_loop: transfer %ld failed\n", i);
            return 1;
        }
    }
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    const double cpu = cpu_seconds() - cpu_start;
    curl_easy_cleanup(curl);
    // Written to stderr, so stdout holds only the reports.
    std::fprintf(stderr, "%.9f %.9f\n", wall.count(), cpu);
    return 0;
}
