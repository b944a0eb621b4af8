// Captures what the engine prints on standard output and standard error.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

// Redirects file descriptors 1 and 2 to temporary files, so output that bypasses stdio is caught
// too. Capture runs from construction until stop(), which the accessors and the destructor also
// call.
class OutputCapture
{
public:
    OutputCapture()
    {
        // TOVRA_NO_CAPTURE=1 leaves the streams alone, to see a sanitizer's report.
        if (getenv("TOVRA_NO_CAPTURE"))
            return;
        // Text still buffered from before belongs to the old streams; without the flush it would
        // land in the capture.
        fflush(stdout);
        fflush(stderr);
        outFile = tmpfile();
        errFile = tmpfile();
        savedOut = dup(1);
        savedErr = dup(2);
        dup2(fileno(outFile), 1);
        dup2(fileno(errFile), 2);
    }
    ~OutputCapture() { stop(); }

    // Restores the streams; the captured text stays readable.
    void stop()
    {
        // Makes repeated calls harmless: savedOut is -1 after the first stop, and also when
        // capture never began.
        if (savedOut < 0 || !outFile)
            return;
        fflush(stdout);
        fflush(stderr);
        dup2(savedOut, 1);
        dup2(savedErr, 2);
        close(savedOut);
        close(savedErr);
        savedOut = savedErr = -1;
        outText = slurp(outFile);
        errText = slurp(errFile);
    }
    const std::string &out()
    {
        // Reading ends the capture, so later output is not included.
        stop();
        return outText;
    }
    const std::string &err()
    {
        stop();
        return errText;
    }
    bool outHas(const std::string &text) { return out().find(text) != std::string::npos; }
    bool errHas(const std::string &text) { return err().find(text) != std::string::npos; }

private:
    static std::string slurp(FILE *f)
    {
        std::string text;
        // The redirected descriptor shares its offset with this file, which therefore stands at
        // the end of what was written.
        rewind(f);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            text.append(buf, n);
        fclose(f);
        return text;
    }
    FILE *outFile = nullptr;
    FILE *errFile = nullptr;
    int savedOut = -1;
    int savedErr = -1;
    std::string outText;
    std::string errText;
};
