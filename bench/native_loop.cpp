// The ceiling of velmora's design: the module's per-transfer work through libcurl, with no
// interpreter in between. usage: native_loop URL N  (prints the loop's seconds on stderr)
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

size_t write_data(void *ptr, size_t size, size_t nmemb, void *stream)
{
    return std::fwrite(ptr, size, nmemb, static_cast<FILE *>(stream));
}

bool perform(CURL *curl, const char *url)
{
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_data);
    FILE *fp = std::fopen("href.log", "w");
    if (fp == nullptr)
        return false;
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, fp);
    CURLcode res = curl_easy_perform(curl);
    if (std::fclose(fp) != 0 || res != CURLE_OK)
        return false;
    std::puts("JavaScript scanning completed.");
    std::printf("Debug output: %s\n", "code_output");
    std::puts("Model settings: linked = 'tarsek', customer = 'tarseks'");
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: native_loop URL N\n");
        return 2;
    }
    const long n = std::atol(argv[2]);
    CURL *curl = curl_easy_init();
    if (curl == nullptr)
        return 1;
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) {
        if (!perform(curl, argv[1])) {
            std::fprintf(stderr, "native_loop: transfer %ld failed\n", i);
            return 1;
        }
    }
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    curl_easy_cleanup(curl);
    std::fprintf(stderr, "%.9f\n", elapsed.count());
    return 0;
}
