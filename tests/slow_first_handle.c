/* Stands between velmora and libcurl's curl_easy_init(), preloaded with LD_PRELOAD: until one
 * call has returned, each waits 50 ms inside, and the most calls inside at once is printed on
 * stderr at exit. libcurl before 7.84 sets itself up in its first curl_easy_init() without a
 * lock of its own: more than one there is a race.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <time.h>

static atomic_int inside, most, returned;

void *curl_easy_init(void)
{
    /* libcurl came with the module, which the interpreter loads into a scope of its own */
    void *libcurl = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD);
    void *(*next)(void) = (void *(*)(void))dlsym(libcurl, "curl_easy_init");
    dlclose(libcurl);
    int now = atomic_fetch_add(&inside, 1) + 1;
    if (!atomic_load(&returned)) {
        int seen = atomic_load(&most);
        while (now > seen && !atomic_compare_exchange_weak(&most, &seen, now))
            ;
        const struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    void *handle = next();
    atomic_fetch_sub(&inside, 1);
    atomic_store(&returned, 1);
    return handle;
}

__attribute__((destructor)) static void report(void)
{
    fprintf(stderr, "first handles at once: %d\n", atomic_load(&most));
}
