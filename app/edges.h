// The receive pin's levels, one by one, for the decoders that need every edge
// rather than the class's decodes: the app's own protocol decoders and the
// packages fed to rtl_433. app/edgetap.h brings them from the class's edge
// tap.
#ifndef ONDREL_APP_EDGES_H
#define ONDREL_APP_EDGES_H

#include <cstdint>

namespace ondrel::app {

// One level of the receive pin as it ended: the line held `level` for
// durationUs, until the edge at endUs (the board's micros(), which wraps
// after 2^32 us: compare times by unsigned difference only).
struct Edge {
    uint32_t endUs = 0;
    uint32_t durationUs = 0;
    uint8_t level = 0;  // 1: high (carrier on), 0: low
};

// What every consumer of edges implements. Called on the consumer's own
// thread, never on the edge handler's, in the order the edges happened.
class EdgeSink {
public:
    virtual ~EdgeSink() = default;
    virtual void onEdge(const Edge& edge) = 0;
    // The board clock moved on to nowUs with no edge since the last one: a
    // consumer that waits for a gap to end a frame or a package may act.
    // (An edge stamped before nowUs may still come, as late as the board's
    // handler runs: see app/edgetap.h.)
    virtual void onIdle(uint32_t nowUs) = 0;
};

}  // namespace ondrel::app

#endif
