// velmora: fetch one URL through libcurl's easy interface into "href.log".

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <curl/curl.h>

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

// ---------------------------------------------------------------- write callback

// libcurl passes an item size of 1; a short count makes it fail with CURLE_WRITE_ERROR.
size_t write_data(void *ptr, size_t size, size_t nmemb, void *stream) noexcept
{
    return std::fwrite(ptr, size, nmemb, static_cast<FILE *>(stream));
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
        curl_easy_setopt(ch->curl, CURLOPT_CUSTOMREQUEST, row.custom_request);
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

    curl_easy_setopt(ch->curl, CURLOPT_URL, ch->url);
    curl_easy_setopt(ch->curl, CURLOPT_WRITEFUNCTION, write_data);
    FILE *fp = std::fopen("href.log", "w");
    if (fp == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "Failed to open file for writing");
        return nullptr;
    }
    curl_easy_setopt(ch->curl, CURLOPT_WRITEDATA, fp);
    ch->res = curl_easy_perform(ch->curl);
    // Data still buffered when the transfer ends is written here; losing it is a failed write.
    if (std::fclose(fp) != 0 && ch->res == CURLE_OK)
        ch->res = CURLE_WRITE_ERROR;
    if (ch->res != CURLE_OK) {
        PyErr_SetString(PyExc_RuntimeError, curl_easy_strerror(ch->res));
        return nullptr;
    }

    js_scanner();
    js_debugger("code_output");
    std::puts("Model settings: linked = 'tarsek', customer = 'tarseks'");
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

PyMethodDef RizazazHrefMethods[] = {
    {"create_rizazaz_href", create_rizazaz_href, METH_VARARGS, "Create a new RizazazHref object"},
    {"set_http_method", set_http_method, METH_VARARGS, "Set HTTP method"},
    {"perform_request", perform_request, METH_VARARGS, "Perform HTTP request"},
    {"cleanup_rizazaz_href", cleanup_rizazaz_href, METH_VARARGS, "Clean up CURL resources"},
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
