// Layer normalisation over rows of plain (channel-first) storage: one work-group per row.
// Options: GAMMA_BETA (per-position scale and shift), RMSNORM (no mean subtraction). The
// work-group size is chosen at encode; `red` holds one float per work-item and the size must be a
// power of two. Statistics are taken in two passes (mean, then squared deviations from it) so that
// rows far from zero keep their variance.
#ifdef MNN_SUPPORT_FP16
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
#endif

float layernorm_group_sum(__local float* red, float value, int lid, int lsize) {
  red[lid] = value;
  barrier(CLK_LOCAL_MEM_FENCE);
  for (int k = lsize >> 1; k > 0; k >>= 1) {
    if (lid < k) red[lid] += red[lid + k];
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  const float sum = red[0];
  barrier(CLK_LOCAL_MEM_FENCE);
  return sum;
}

__kernel void layernorm_buf(const int rows, __global const FLOAT* input, __global FLOAT* output,
                            const int inside,
#ifdef GAMMA_BETA
                            __global const FLOAT* gamma, __global const FLOAT* beta,
#endif
                            const float epsilon, __local float* red) {
  const int row = get_global_id(1);
  // Every work-item of a group has the same row, so a group leaves as a whole.
  if (row >= rows) return;
  const int lid = get_local_id(0);
  const int lsize = get_local_size(0);
  __global const FLOAT* x = input + (long)row * inside;
  __global FLOAT* y = output + (long)row * inside;

  float mean = 0.0f;
#ifndef RMSNORM
  float sum = 0.0f;
  for (int i = lid; i < inside; i += lsize) sum += (float)x[i];
  mean = layernorm_group_sum(red, sum, lid, lsize) / (float)inside;
#endif
  float squares = 0.0f;
  for (int i = lid; i < inside; i += lsize) {
    const float d = (float)x[i] - mean;
    squares += d * d;
  }
  const float m2 = layernorm_group_sum(red, squares, lid, lsize);
  const float factor = 1.0f / sqrt(m2 / (float)inside + epsilon);

  for (int i = lid; i < inside; i += lsize) {
    float v = ((float)x[i] - mean) * factor;
#ifdef GAMMA_BETA
    v = v * (float)gamma[i] + (float)beta[i];
#endif
    y[i] = (FLOAT)v;
  }
}
