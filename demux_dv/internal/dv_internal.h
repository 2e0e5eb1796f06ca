// What the library offers its own tools, tests, fuzzers and benchmarks
// beyond the public header. Link dv_core and include only this (and
// zr_demux_dv.h, which it includes).
//
//   Frame geometry (dif/geometry.h): DV_BLOCKBYTES, DV_SEQUENCEBYTES,
//     DV_CHANNELBYTES525/625, DV_HEADERBYTES, DV_AUDIOBLOCKS, DV_DATAOFFSET,
//     DV_DATABYTES, DV_PLANESAMPLES; block positions (header 0, subcode
//     1..2, VAUX 3..5, audio dv_audioblockindex(k) = 6 + 16k, video
//     dv_videoblockindex); dv_channelsize, dv_sequencecount,
//     dv_halfsequences, dv_sequencehalf, dv_halfbytes, dv_heldpositions.
//   Block ID and header decoding (dif/bits.h): dv_blockid, dv_headerflags,
//     dv_getbits, dv_readblockid, dv_readheaderflags, dv_channelindex,
//     dv_oddsequence.
//   AAUX packs (dif/packs.h): dv_aauxsource, dv_aauxcontrol, dv_aauxinfo,
//     dv_readsourcepack, dv_readcontrolpack; the value decoders
//     dv_samplerate, dv_quantbits, dv_audioblocks, dv_samplesperframe.
//   Layouts and rules (dif/rules.h): dv_layout, dv_formatflags, dv_ruleid,
//     dv_rulebit, dv_ruletrace.
//   The audio position rule (extract/position.h): dv_audioposition,
//     dv_samplecapacity, dv_filledpositions, dv_eachposition.
//   The frame walk with a conformance policy and a diagnosis (dif/frame.h):
//     dv_policy, dv_diagnosis, dv_probeframe, dv_extractframe.
//
// The headers below are clean: they include only the standard library, the
// public header and each other, by paths relative to themselves, so that
// dv_core's users need no include path into the library's sources.
#ifndef ZR_DEMUX_DV_INTERNAL_H
#define ZR_DEMUX_DV_INTERNAL_H

#include "zr_demux_dv.h"

#include "../src/dif/bits.h"
#include "../src/dif/frame.h"
#include "../src/dif/geometry.h"
#include "../src/dif/packs.h"
#include "../src/dif/rules.h"
#include "../src/extract/position.h"

#endif
