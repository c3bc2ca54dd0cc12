# Debian 12 ships stb_image 2.27. On corrupt JPEG files its decoder reads
# Huffman tables out of bounds (or left uninitialised), writes past a table's
# code list, consumes more bits than the stream holds and then shifts by more
# than 31, and overflows an int with DC terms: found by fuzzing shader-host's
# image reading. The library is kept; the header is copied into the build
# tree with those defects mended, as a distribution patches a package.
#
# Each mend is an exact edit with the number of places it must apply, so a
# header that differs from the one they were written against fails the
# configure step instead of being edited blindly. Any other stb_image version
# is used as it is (2.28 and later carry their own checks for these).

# Replaces OLD by NEW in the variable stb_text of the caller, and fails
# unless it replaced exactly COUNT copies. NEW is always longer than OLD, so
# the growth of the text tells how many copies were replaced.
function(mirel_stb_mend count old new)
  string(LENGTH "${stb_text}" before)
  string(REPLACE "${old}" "${new}" mended "${stb_text}")
  string(LENGTH "${mended}" after)
  string(LENGTH "${old}" old_length)
  string(LENGTH "${new}" new_length)
  math(EXPR replaced "(${after} - ${before}) / (${new_length} - ${old_length})")
  if(NOT replaced EQUAL count)
    message(FATAL_ERROR "stb_image 2.27 mend applied ${replaced} times, "
      "not ${count}: this header differs from Debian 12's\n${old}")
  endif()
  set(stb_text "${mended}" PARENT_SCOPE)
endfunction()

# Writes stb_image.h from SOURCE to DESTINATION, mended if it is 2.27.
function(mirel_mended_stb_image source destination)
  file(READ "${source}" stb_text)
  if(NOT stb_text MATCHES "^/\\* stb_image - v2\\.27 ")
    message(STATUS "stb_image: ${source} is not version 2.27, used as it is")
  else()
    # A DHT segment may declare at most 256 codes per table; more would be
    # written past the end of the table.
    mirel_stb_mend(1
      [==[            L -= 17;
            if (tc == 0) {]==]
      [==[            L -= 17;
            if (n > 256) return stbi__err("bad DHT header","Corrupt JPEG");
            if (tc == 0) {]==])

    # A table that was never defined has no sentinel at maxcode[17]: stop
    # there rather than read past it.
    mirel_stb_mend(1
      [==[   for (k=FAST_BITS+1 ; ; ++k)]==]
      [==[   for (k=FAST_BITS+1 ; k < 17; ++k)]==])

    # A corrupt table can map a code to a symbol id outside the table.
    mirel_stb_mend(1
      [==[   c = ((j->code_buffer >> (32 - k)) & stbi__bmask[k]) + h->delta[k];
]==]
      [==[   c = ((j->code_buffer >> (32 - k)) & stbi__bmask[k]) + h->delta[k];
   if (c < 0 || c >= 256) return -1;
]==])

    # When the entropy-coded data ends at a marker, the bit buffer cannot be
    # refilled: read zeros instead of driving the bit count negative.
    mirel_stb_mend(2
      [==[   if (j->code_bits < n) stbi__grow_buffer_unsafe(j);
]==]
      [==[   if (j->code_bits < n) stbi__grow_buffer_unsafe(j);
   if (j->code_bits < n) return 0;
]==])
    mirel_stb_mend(1
      [==[   if (j->code_bits < 1) stbi__grow_buffer_unsafe(j);
]==]
      [==[   if (j->code_bits < 1) stbi__grow_buffer_unsafe(j);
   if (j->code_bits < 1) return 0;
]==])

    # The same for the fast AC paths of baseline and progressive blocks,
    # which differ only in their indentation.
    foreach(indent "         " "            ")
      mirel_stb_mend(1
        "${indent}s = r & 15; // combined length\n${indent}j->code_buffer <<= s;"
        "${indent}s = r & 15; // combined length\n${indent}if (s > j->code_bits) return stbi__err(\"bad huffman code\",\"Corrupt JPEG\");\n${indent}j->code_buffer <<= s;")
    endforeach()

    # DC terms that overflow an int come only from corrupt files.
    mirel_stb_mend(1
      [==[// bias[n] = (-1<<n) + 1]==]
      [==[static int stbi__fits_int(long long v) { return v >= INT_MIN && v <= INT_MAX; }

// bias[n] = (-1<<n) + 1]==])
    mirel_stb_mend(1
      [==[   dc = j->img_comp[b].dc_pred + diff;
   j->img_comp[b].dc_pred = dc;
   data[0] = (short) (dc * dequant[0]);]==]
      [==[   if (!stbi__fits_int((long long) j->img_comp[b].dc_pred + diff)) return stbi__err("bad delta","Corrupt JPEG");
   dc = j->img_comp[b].dc_pred + diff;
   j->img_comp[b].dc_pred = dc;
   if (!stbi__fits_int((long long) dc * dequant[0])) return stbi__err("bad delta","Corrupt JPEG");
   data[0] = (short) (dc * dequant[0]);]==])
    mirel_stb_mend(1
      [==[      dc = j->img_comp[b].dc_pred + diff;
      j->img_comp[b].dc_pred = dc;
      data[0] = (short) (dc * (1 << j->succ_low));]==]
      [==[      if (!stbi__fits_int((long long) j->img_comp[b].dc_pred + diff)) return stbi__err("bad delta","Corrupt JPEG");
      dc = j->img_comp[b].dc_pred + diff;
      j->img_comp[b].dc_pred = dc;
      if (!stbi__fits_int((long long) dc * (1 << j->succ_low))) return stbi__err("bad delta","Corrupt JPEG");
      data[0] = (short) (dc * (1 << j->succ_low));]==])
  endif()
  file(WRITE "${destination}.new" "${stb_text}")
  file(COPY_FILE "${destination}.new" "${destination}" ONLY_IF_DIFFERENT)
  file(REMOVE "${destination}.new")
endfunction()
