// Journal group commit on the disk at hand: appends of 200-byte records
// with one fdatasync per batch, for several batch sizes; prints records per
// second and syncs per second. Usage: cove-journal-bench DIR [SECONDS]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "storage/journal.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s DIR [SECONDS]\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    double secs = argc > 2 ? atof(argv[2]) : 2.0;
    std::string payload(200, 'p');
    std::span<const uint8_t> p(reinterpret_cast<const uint8_t *>(payload.data()), payload.size());
    uint64_t generation = 1;
    for (int batch : {1, 8, 64, 512}) {
        journal_writer w;
        if (journal_create(&w, dir, generation, 0) != 0) {
            perror("journal_create");
            return 1;
        }
        auto t0 = std::chrono::steady_clock::now();
        double took = 0;
        uint64_t n = 0;
        while (took < secs) {
            for (int i = 0; i < batch; i++)
                if (!journal_append(&w, JOURNAL_RETAINED_SET, p)) return 1;
            n += batch;
            if (journal_sync(&w) != 0) {
                fprintf(stderr, "sync: %s\n", strerror(w.last_errno));
                return 1;
            }
            took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
        printf("batch %4d: %9.0f records/s, %6.0f syncs/s, %.3f ms per sync\n", batch, n / took,
               w.syncs / took, 1000.0 * took / w.syncs);
        std::string path = w.path;
        journal_close(&w);
        unlink(path.c_str());
        generation++;
    }
    return 0;
}
