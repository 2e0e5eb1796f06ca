// The frame source of a raw DIF stream (.dv/.dif files, a capture on
// standard input): finds the DV frames by their DIF block IDs, keeps the
// place of frames that are cut short or damaged, and reports the bytes that
// hold no frame.
#ifndef DVAUDIO_SOURCE_RAW_DIF_H
#define DVAUDIO_SOURCE_RAW_DIF_H

#include <cstddef>
#include <memory>

#include "source/byte_source.h"
#include "source/frame_source.h"

namespace dvaudio {

// Bytes read per batch unless told otherwise; never less than three of the
// largest frames (4 DIF channels of 144000 bytes).
inline constexpr size_t kRawWindow = 16u << 20;
inline constexpr size_t kRawMinWindow = 3 * 4 * 144000;

// Skipped::why of the raw DIF source.
inline constexpr const char *kNoDvData = "no DV data";
// Bytes of a frame whose start is missing, before the first frame.
inline constexpr const char *kPartialFrame = "partial frame";
// A frame the input ends inside.
inline constexpr const char *kPartialFrameAtEnd = "partial frame (the stream ends inside it)";

// Frames of the raw DIF stream read from `input`, which must outlive the
// source. Reads forward (a pipe will do), up to `window` bytes at a time (at
// least kRawMinWindow), judging the frames of a window's first bytes while
// the rest arrive; a frame that straddles two windows is carried over (read
// again from an input that can seek, kept from one that cannot). Throws
// InputError from next_batch when the input cannot be read.
//  - Each frame of the input whose bytes remain gives one Frame, in order
//    (before the first frame and where the input ends inside a frame, one
//    Skipped "partial frame..."), and every byte of the input is in exactly
//    one Frame or Skipped. A damaged frame's bytes are the
//    bytes that were there: fewer than a frame's length when it was cut
//    short, more (up to two lengths) when bytes were put into it.
//  - A whole frame whose first header block was damaged has it rewritten in
//    the batch's buffer from the next DIF sequence's header block.
//  - next_batch reads on until it has a frame: every batch holds at least
//    one, but the last, which may hold only skips. A skip is handed on when
//    it ends (adjacent skips of the same reason merge, across windows too),
//    in the batch of the frame after it.
//  - description() names the layout of the first whole frame, once read.
//  - After lend_in_place, a regular file is mapped rather than read: the
//    windows are views of the mapping, nothing is copied or carried, a
//    header block is rewritten in the process's private copy of its page,
//    and the pages of a batch's frames are let go when the batch is filled
//    again. A window whose bytes the file no longer holds once it is judged
//    ends next_batch with the InputError of a file that shrank, as the read
//    path does; check_batch tells the same of a batch handed on.
std::unique_ptr<FrameSource> raw_dif_source(ByteSource &input, size_t window = kRawWindow);

}  // namespace dvaudio

#endif
