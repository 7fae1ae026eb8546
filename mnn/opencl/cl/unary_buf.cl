// Element-wise kernels over the storage of a tensor (pad lanes of packed tensors included: they
// stay zero under every kernel here).
#ifdef MNN_SUPPORT_FP16
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
#endif

// y = x > 0 ? x : slope * x (slope 0: ReLU).
__kernel void relu_buf(__private const int global_size_dim0, __global const FLOAT* input,
                       __global FLOAT* output, __private const float slope) {
  const int i = get_global_id(0);
  if (i >= global_size_dim0) return;
  const COMPUTE_FLOAT x = (COMPUTE_FLOAT)input[i];
  output[i] = (FLOAT)(x > (COMPUTE_FLOAT)0 ? x : x * (COMPUTE_FLOAT)slope);
}

// y = x * scale[c] + bias[c]; packed storage: one 4-vector per (voxel, batch and block), the
// scale and bias padded with zeros to whole blocks.
__kernel void scale_buf_nc4hw4(__private const int global_size_dim0, __private const int global_size_dim1,
                               __global const FLOAT* input, __global const FLOAT* scale,
                               __global const FLOAT* bias, __global FLOAT* output,
                               __private const int spatial, __private const int blocks) {
  const int s = get_global_id(0);
  const int nb = get_global_id(1);
  if (s >= global_size_dim0 || nb >= global_size_dim1) return;
  const int b = nb % blocks;
  const long index = (long)nb * spatial + s;
  const COMPUTE_FLOAT4 x = CONVERT_COMPUTE_FLOAT4(vload4(index, input));
  const COMPUTE_FLOAT4 y = x * CONVERT_COMPUTE_FLOAT4(vload4(b, scale)) + CONVERT_COMPUTE_FLOAT4(vload4(b, bias));
  vstore4(CONVERT_FLOAT4(y), index, output);
}

// Channel-first storage: one work-item per (voxel, batch and channel).
__kernel void scale_buf_nchw(__private const int global_size_dim0, __private const int global_size_dim1,
                             __global const FLOAT* input, __global const FLOAT* scale,
                             __global const FLOAT* bias, __global FLOAT* output,
                             __private const int spatial, __private const int channels) {
  const int s = get_global_id(0);
  const int nc = get_global_id(1);
  if (s >= global_size_dim0 || nc >= global_size_dim1) return;
  const int c = nc % channels;
  const long index = (long)nc * spatial + s;
  const COMPUTE_FLOAT x = (COMPUTE_FLOAT)input[index];
  output[index] = (FLOAT)(x * (COMPUTE_FLOAT)scale[c] + (COMPUTE_FLOAT)bias[c]);
}

// Concatenation: the rows of one input into their place in the output's rows.
__kernel void concat_rows_buf(__private const int global_size_dim0, __private const int global_size_dim1,
                              __global const FLOAT* input, __global FLOAT* output,
                              __private const int input_row, __private const int output_row,
                              __private const int offset) {
  const int i = get_global_id(0);
  const int row = get_global_id(1);
  if (i >= global_size_dim0 || row >= global_size_dim1) return;
  output[(long)row * output_row + offset + i] = input[(long)row * input_row + i];
}
