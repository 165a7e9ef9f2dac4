#include "webrtc/engine_stop.h"

namespace korvalen::webrtc {

namespace {

GstPadProbeReturn dropPacket(GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }

// sctpdec makes a stream's pad on the packet's streaming thread when that stream first carries
// data, and starts the pad's task only after adding it; its own PAUSED->READY removes every pad
// with no lock against that. A packet arriving as the pipeline stops (the rehearsal stops when its
// channel reads open, the other side's reading of the opening still on its way) can so have its
// new pad taken away before the task starts, and the task then runs on a pad without a parent and
// locks through a null pointer: SIGSEGV in 4 of 300 starts of the program on 2 busy cores (Qt 6.8,
// GStreamer 1.26.2). So no packet enters an sctpdec once the stop begins, and one already inside
// is waited out (the chain function holds the sink pad's stream lock). 1.22.0 makes such pads too
// and GStreamer's current source is unchanged, so this applies everywhere.
void closeSctpIntake(GstElement* pipeline) {
    if (!GST_IS_BIN(pipeline)) return;
    GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    for (bool more = true; more;) {
        switch (gst_iterator_next(elements, &item)) {
        case GST_ITERATOR_OK: {
            auto* element = GST_ELEMENT(g_value_get_object(&item));
            GstElementFactory* factory = gst_element_get_factory(element);
            if (factory && g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "sctpdec") == 0) {
                if (GstPad* sink = gst_element_get_static_pad(element, "sink")) {
                    gst_pad_add_probe(sink, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                                      dropPacket, nullptr, nullptr);
                    GST_PAD_STREAM_LOCK(sink);
                    GST_PAD_STREAM_UNLOCK(sink);
                    gst_object_unref(sink);
                }
            }
            g_value_reset(&item);
            break;
        }
        case GST_ITERATOR_RESYNC: gst_iterator_resync(elements); break;
        case GST_ITERATOR_DONE:
        case GST_ITERATOR_ERROR: more = false; break;
        }
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
}

}  // namespace

void EngineStop::stop(GstElement* pipeline) {
    closeSctpIntake(pipeline);
    gst_element_set_state(pipeline, GST_STATE_NULL);
}

}  // namespace korvalen::webrtc
