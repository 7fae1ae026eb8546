// Split-row layer normalisation for long rows (a multiple of four values): each row is cut into
// chunks of `chunk4` four-value vectors. layernorm_split_stats takes the count, mean and sum of
// squared deviations of every (row, chunk) with one work-group each; layernorm_split_finalize
// merges a row's chunks into its mean and 1/sqrt(var + epsilon); layernorm_split_norm writes one
// output vector per work-item. Options: SPLIT_LOCAL (work-group size of the statistics kernel, a
// power of two), GAMMA_BETA, RMSNORM. The scratch buffers are always 32-bit floats.

#ifndef SPLIT_LOCAL
#define SPLIT_LOCAL 256
#endif

float layernorm_split_group_sum(__local float* red, int lid) {
  barrier(CLK_LOCAL_MEM_FENCE);
  for (int k = SPLIT_LOCAL >> 1; k > 0; k >>= 1) {
    if (lid < k) red[lid] += red[lid + k];
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  return red[0];
}

__kernel void layernorm_split_stats(__global const FLOAT4* input, __global float* stats, const int inside4,
                                    const int chunk4, const int chunks) {
  __local float red[SPLIT_LOCAL];
  const int chunk = get_group_id(0);
  const int row = get_global_id(1);
  const int lid = get_local_id(0);
  const int begin = chunk * chunk4;
  const int end = min(begin + chunk4, inside4);
  __global const FLOAT4* x = input + (long)row * inside4;
  const float n = (float)((end - begin) * 4);

  float mean = 0.0f;
#ifndef RMSNORM
  float4 sum = (float4)(0.0f);
  for (int i = begin + lid; i < end; i += SPLIT_LOCAL) sum += convert_float4(x[i]);
  red[lid] = sum.x + sum.y + sum.z + sum.w;
  mean = layernorm_split_group_sum(red, lid) / n;
  barrier(CLK_LOCAL_MEM_FENCE);
#endif
  float4 squares = (float4)(0.0f);
  for (int i = begin + lid; i < end; i += SPLIT_LOCAL) {
    const float4 d = convert_float4(x[i]) - mean;
    squares += d * d;
  }
  red[lid] = squares.x + squares.y + squares.z + squares.w;
  const float m2 = layernorm_split_group_sum(red, lid);
  if (lid == 0) {
    __global float* triple = stats + ((long)row * chunks + chunk) * 3;
    triple[0] = n;
    triple[1] = mean;
    triple[2] = m2;
  }
}

// Chan et al.'s pairwise merge of (count, mean, M2) in chunk order.
__kernel void layernorm_split_finalize(__global const float* stats, __global float* rowstat, const int chunks,
                                       const int rows, const float epsilon) {
  const int row = get_global_id(0);
  if (row >= rows) return;
  __global const float* triple = stats + (long)row * chunks * 3;
  float n = 0.0f;
  float mean = 0.0f;
  float m2 = 0.0f;
  for (int k = 0; k < chunks; ++k, triple += 3) {
    const float nb = triple[0];
    const float tot = n + nb;
    const float delta = triple[1] - mean;
    mean = mean + delta * (nb / tot);
    m2 = m2 + triple[2] + delta * delta * (n * nb / tot);
    n = tot;
  }
  rowstat[2 * (long)row] = mean;
  rowstat[2 * (long)row + 1] = 1.0f / sqrt(m2 / n + epsilon);
}

__kernel void layernorm_split_norm(const int global_dim0, const int global_dim1, __global const FLOAT4* input,
                                   __global FLOAT4* output, __global const float* rowstat,
#ifdef GAMMA_BETA
                                   __global const FLOAT4* gamma, __global const FLOAT4* beta,
#endif
                                   const int inside4) {
  const int x = get_global_id(0);
  const int row = get_global_id(1);
  if (x >= global_dim0 || row >= global_dim1) return;
  const long i = (long)row * inside4 + x;
  const float mean = rowstat[2 * (long)row];
  const float factor = rowstat[2 * (long)row + 1];
  float4 v = (convert_float4(input[i]) - mean) * factor;
#ifdef GAMMA_BETA
  v = v * convert_float4(gamma[x]) + convert_float4(beta[x]);
#endif
  output[i] = CONVERT_FLOAT4(v);
}
