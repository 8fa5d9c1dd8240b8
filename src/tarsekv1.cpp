// velmora: fetch one URL through libcurl's easy interface into "href.log".

// One binary serves CPython 3.8 and every later version: the stable ABI only.
#define Py_LIMITED_API 0x03080000
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#define VELMORA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// ---------------------------------------------------------------- record

struct RizazazHref {
    CURL *curl;
    CURLcode res;
    char *url;
};

constexpr const char kCapsuleName[] = "RizazazHref";

// A released capsule is repointed here, so no call ever reaches freed memory.
RizazazHref released_record{};

void release_record(RizazazHref *ch) noexcept
{
    curl_easy_cleanup(ch->curl);
    std::free(ch->url);
    std::free(ch);
}

struct RecordRelease {
    void operator()(RizazazHref *ch) const noexcept { release_record(ch); }
};
using RecordOwner = std::unique_ptr<RizazazHref, RecordRelease>;

RizazazHref *lookup_record(PyObject *ch_capsule) noexcept
{
    auto *ch = static_cast<RizazazHref *>(PyCapsule_GetPointer(ch_capsule, kCapsuleName));
    if (ch == &released_record) {
        PyErr_SetString(PyExc_ValueError, "Handle has already been cleaned up");
        return nullptr;
    }
    return ch;
}

// Frees a record that the script dropped without cleaning it up.
void capsule_destructor(PyObject *ch_capsule) noexcept
{
    auto *ch = static_cast<RizazazHref *>(PyCapsule_GetPointer(ch_capsule, kCapsuleName));
    if (ch != nullptr && ch != &released_record)
        release_record(ch);
}

// True for CURLE_OK; otherwise sets RuntimeError with libcurl's text for `code`.
bool curl_ok(CURLcode code) noexcept
{
    if (code == CURLE_OK)
        return true;
    PyErr_SetString(PyExc_RuntimeError, curl_easy_strerror(code));
    return false;
}

// ---------------------------------------------------------------- write callback

// libcurl passes an item size of 1; a short count makes it fail with CURLE_WRITE_ERROR.
size_t write_data(void *ptr, size_t size, size_t nmemb, void *stream) noexcept
{
    return std::fwrite(ptr, size, nmemb, static_cast<FILE *>(stream));
}

// libcurl's default read source is the process's stdin; nothing is ever uploaded from it.
size_t read_nothing(char *, size_t, size_t, void *) noexcept
{
    return 0;
}

// libcurl calls this while it moves data and while it waits (at least once a second, and at
// once when a signal cuts its wait short): the interpreter's signal handlers run here, and
// one that raised stops the transfer.
int run_signal_handlers(void *, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept
{
    return PyErr_Occurred() != nullptr || PyErr_CheckSignals() < 0;
}

// stdio would write the log in st_blksize pieces (4 KiB); 64 KiB writes cost far less.
constexpr size_t kLogBufferSize = 64 * 1024;

struct FreeBuffer {
    void operator()(char *buffer) const noexcept { std::free(buffer); }
};

// An open that a signal interrupted (a FIFO without a reader blocks) runs the handlers and is
// tried again, as the interpreter's own calls do, unless a handler raised.
FILE *open_log() noexcept
{
    for (;;) {
        FILE *fp = std::fopen("href.log", "w");
        if (fp != nullptr)
            return fp;
        if (errno != EINTR) {
            PyErr_SetString(PyExc_RuntimeError, "Failed to open file for writing");
            return nullptr;
        }
        if (PyErr_CheckSignals() < 0)
            return nullptr;
    }
}

}  // namespace

// ---------------------------------------------------------------- reporters

VELMORA_EXPORT void js_scanner(void) noexcept
{
    std::puts("JavaScript scanning completed.");
}

VELMORA_EXPORT void js_debugger(const char *output) noexcept
{
    std::printf("Debug output: %s\n", output);
}

namespace {

// ---------------------------------------------------------------- module functions

PyObject *create_rizazaz_href(PyObject *, PyObject *args) noexcept
{
    const char *url;
    if (!PyArg_ParseTuple(args, "s", &url))
        return nullptr;

    auto *raw = static_cast<RizazazHref *>(std::malloc(sizeof(RizazazHref)));
    if (raw == nullptr) {
        PyErr_SetString(PyExc_MemoryError, "Failed to allocate memory");
        return nullptr;
    }
    *raw = RizazazHref{};
    RecordOwner ch(raw);

    ch->curl = curl_easy_init();
    if (ch->curl == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "Failed to initialize CURL");
        return nullptr;
    }
    ch->url = strdup(url);
    if (ch->url == nullptr) {
        PyErr_SetString(PyExc_MemoryError, "Failed to allocate memory for URL");
        return nullptr;
    }

    PyObject *ch_capsule = PyCapsule_New(ch.get(), kCapsuleName, capsule_destructor);
    if (ch_capsule == nullptr)
        return nullptr;
    ch.release();
    return ch_capsule;
}

struct HttpMethod {
    const char *name;
    CURLoption option;           // set to 1; CURLOPT_HTTPGET also resets HEAD and POST
    const char *custom_request;  // nullptr clears an earlier custom word
};

constexpr HttpMethod kHttpMethods[] = {
    {"GET", CURLOPT_HTTPGET, nullptr},
    {"POST", CURLOPT_POST, nullptr},
    {"DELETE", CURLOPT_HTTPGET, "DELETE"},
    {"PUT", CURLOPT_HTTPGET, "PUT"},
    {"HEAD", CURLOPT_NOBODY, nullptr},
    {"OPTIONS", CURLOPT_HTTPGET, "OPTIONS"},
    {"PATCH", CURLOPT_HTTPGET, "PATCH"},
};

PyObject *set_http_method(PyObject *, PyObject *args) noexcept
{
    PyObject *ch_capsule;
    const char *method;
    if (!PyArg_ParseTuple(args, "Os", &ch_capsule, &method))
        return nullptr;
    RizazazHref *ch = lookup_record(ch_capsule);
    if (ch == nullptr)
        return nullptr;

    for (const HttpMethod &row : kHttpMethods) {
        if (std::strcmp(method, row.name) != 0)
            continue;
        // libcurl copies the word, which can fail for want of memory.
        if (!curl_ok(curl_easy_setopt(ch->curl, CURLOPT_CUSTOMREQUEST, row.custom_request)))
            return nullptr;
        // An empty body of its own, so libcurl never reads the process's stdin.
        if (row.option == CURLOPT_POST)
            curl_easy_setopt(ch->curl, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(ch->curl, row.option, 1L);
        Py_RETURN_NONE;
    }
    PyErr_SetString(PyExc_ValueError, "Unsupported method");
    return nullptr;
}

PyObject *perform_request(PyObject *, PyObject *args) noexcept
{
    PyObject *ch_capsule;
    if (!PyArg_ParseTuple(args, "O", &ch_capsule))
        return nullptr;
    RizazazHref *ch = lookup_record(ch_capsule);
    if (ch == nullptr)
        return nullptr;

    // libcurl copies the URL, which can fail for want of memory.
    if (!curl_ok(curl_easy_setopt(ch->curl, CURLOPT_URL, ch->url)))
        return nullptr;
    curl_easy_setopt(ch->curl, CURLOPT_WRITEFUNCTION, write_data);
    curl_easy_setopt(ch->curl, CURLOPT_READFUNCTION, read_nothing);
    curl_easy_setopt(ch->curl, CURLOPT_XFERINFOFUNCTION, run_signal_handlers);
    curl_easy_setopt(ch->curl, CURLOPT_NOPROGRESS, 0L);
    FILE *fp = open_log();
    if (fp == nullptr)
        return nullptr;
    // The transfer's own buffer; without it stdio's default serves.
    std::unique_ptr<char, FreeBuffer> buffer(static_cast<char *>(std::malloc(kLogBufferSize)));
    if (buffer)
        std::setvbuf(fp, buffer.get(), _IOFBF, kLogBufferSize);
    curl_easy_setopt(ch->curl, CURLOPT_WRITEDATA, fp);
    ch->res = curl_easy_perform(ch->curl);
    // Data still buffered when the transfer ends is written here; losing it is a failed write.
    if (std::fclose(fp) != 0 && ch->res == CURLE_OK)
        ch->res = CURLE_WRITE_ERROR;
    // A handler's exception outranks the transfer's result: a signal that came as the transfer
    // ended, or that cut short a read which libcurl took for the end of the data (file://).
    if (PyErr_Occurred() != nullptr || PyErr_CheckSignals() < 0)
        return nullptr;
    if (!curl_ok(ch->res))
        return nullptr;

    js_scanner();
    js_debugger("code_output");
    std::puts("Model settings: linked = 'tarsek', customer = 'tarseks'");
    // The report reaches descriptor 1 now, in one write, not whenever stdio's buffer fills:
    // a worker that ends in _exit, or a fork, would otherwise lose or repeat it.
    std::fflush(stdout);
    Py_RETURN_NONE;
}

PyObject *cleanup_rizazaz_href(PyObject *, PyObject *args) noexcept
{
    PyObject *ch_capsule;
    if (!PyArg_ParseTuple(args, "O", &ch_capsule))
        return nullptr;
    RizazazHref *ch = lookup_record(ch_capsule);
    if (ch == nullptr)
        return nullptr;

    PyCapsule_SetPointer(ch_capsule, &released_record);
    release_record(ch);
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------- method table

// Each doc opens with a text signature, which help() and inspect.signature() read.
PyMethodDef RizazazHrefMethods[] = {
    {"create_rizazaz_href", create_rizazaz_href, METH_VARARGS,
     "create_rizazaz_href($module, url, /)\n--\n\nCreate a new RizazazHref object"},
    {"set_http_method", set_http_method, METH_VARARGS,
     "set_http_method($module, ch_capsule, method, /)\n--\n\nSet HTTP method"},
    {"perform_request", perform_request, METH_VARARGS,
     "perform_request($module, ch_capsule, /)\n--\n\nPerform HTTP request"},
    {"cleanup_rizazaz_href", cleanup_rizazaz_href, METH_VARARGS,
     "cleanup_rizazaz_href($module, ch_capsule, /)\n--\n\nClean up CURL resources"},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------- module definition

PyModuleDef velmoramodule = {
    PyModuleDef_HEAD_INIT,
    "velmora",
    nullptr,
    -1,
    RizazazHrefMethods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// ---------------------------------------------------------------- initialisation

PyMODINIT_FUNC PyInit_velmora(void)
{
    return PyModule_Create2(&velmoramodule, PYTHON_API_VERSION);
}
