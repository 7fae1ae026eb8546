// Layout conversion between channel-first (NCHW) and channel-packed (NC4HW4) buffers of the same
// storage type. One work-item per (voxel, batch and channel block): four channels.
#ifdef MNN_SUPPORT_FP16
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
#endif

#define GLOBAL_SIZE_2_DIMS __private const int global_size_dim0, __private const int global_size_dim1,
#define DEAL_NON_UNIFORM_DIM2(input1, input2)                          \
  if (input1 >= global_size_dim0 || input2 >= global_size_dim1) { \
    return;                                                       \
  }

// The work-item's voxel s, its batch and channel block nb, the batch n, the first channel c0,
// and where that channel's voxel s lies in the channel-first tensor.
#define PACKED_POSITION                          \
  const int s = get_global_id(0);                \
  const int nb = get_global_id(1);               \
  DEAL_NON_UNIFORM_DIM2(s, nb);                  \
  const int n = nb / ((channels + 3) / 4);       \
  const int c0 = (nb % ((channels + 3) / 4)) * 4; \
  const long base = ((long)n * channels + c0) * spatial + s

__kernel void nchw_buffer_to_nc4hw4_buffer(GLOBAL_SIZE_2_DIMS __global const FLOAT* input,
                                           __global FLOAT* output, __private const int channels,
                                           __private const int spatial) {
  PACKED_POSITION;
  FLOAT4 v = (FLOAT4)0;
  if (c0 < channels) v.x = input[base];
  if (c0 + 1 < channels) v.y = input[base + spatial];
  if (c0 + 2 < channels) v.z = input[base + 2 * (long)spatial];
  if (c0 + 3 < channels) v.w = input[base + 3 * (long)spatial];
  vstore4(v, (long)nb * spatial + s, output);
}

__kernel void nc4hw4_buffer_to_nchw_buffer(GLOBAL_SIZE_2_DIMS __global const FLOAT* input,
                                           __global FLOAT* output, __private const int channels,
                                           __private const int spatial) {
  PACKED_POSITION;
  const FLOAT4 v = vload4((long)nb * spatial + s, input);
  if (c0 < channels) output[base] = v.x;
  if (c0 + 1 < channels) output[base + spatial] = v.y;
  if (c0 + 2 < channels) output[base + 2 * (long)spatial] = v.z;
  if (c0 + 3 < channels) output[base + 3 * (long)spatial] = v.w;
}
