// 3-D convolution of a batch-1 tensor, group 1, dilation 1, no activation, in one launch.
// Channel-packed tensors are [C/4][D][H][W][4]; weights are tiles of 16 per (output block,
// kernel position, input block): input lane i holds the four output lanes at i*4.
// Every kernel sums bias, then kernel positions (depth, row, column), input blocks ascending,
// and input lanes x, y, z, w, so all four give the same sums up to the rounding of mad.
#ifdef MNN_SUPPORT_FP16
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
#endif

#define GLOBAL_SIZE_3_DIMS \
    __private const int global_size_dim0, __private const int global_size_dim1, __private const int global_size_dim2,

#define DEAL_NON_UNIFORM_DIM3(input1, input2, input3) \
    if (input1 >= global_size_dim0 || input2 >= global_size_dim1 || input3 >= global_size_dim2) { \
        return; \
    }

// Tile sizes of conv_3d_buf_opt: output columns, output rows and output channel blocks per
// work-item. The TOC blocks of a work-item are not tested against the block count, so TOC has
// to divide it.
#ifndef TW
#define TW 2
#endif
#ifndef TH
#define TH 1
#endif
#ifndef TOC
#define TOC 4
#endif

inline COMPUTE_FLOAT4 conv3d_tile(COMPUTE_FLOAT4 acc, COMPUTE_FLOAT4 v, COMPUTE_FLOAT4 w0, COMPUTE_FLOAT4 w1,
                                  COMPUTE_FLOAT4 w2, COMPUTE_FLOAT4 w3) {
    acc = mad((COMPUTE_FLOAT4)(v.x), w0, acc);
    acc = mad((COMPUTE_FLOAT4)(v.y), w1, acc);
    acc = mad((COMPUTE_FLOAT4)(v.z), w2, acc);
    acc = mad((COMPUTE_FLOAT4)(v.w), w3, acc);
    return acc;
}

// One output 4-vector per work-item: id 0 the column, id 1 depth * out_h + row, id 2 the block.
__kernel void conv_3d_buf_nc4dhw4(GLOBAL_SIZE_3_DIMS
                                  __global const FLOAT* input,
                                  __global const FLOAT* weight,
                                  __global const FLOAT* bias,
                                  __global FLOAT* output,
                                  __private const int in_cblock,
                                  __private const int in_d, __private const int in_h, __private const int in_w,
                                  __private const int out_d, __private const int out_h, __private const int out_w,
                                  __private const int kd, __private const int kh, __private const int kw,
                                  __private const int sd, __private const int sh, __private const int sw,
                                  __private const int pd, __private const int ph, __private const int pw) {
    const int ow = get_global_id(0);
    const int dh = get_global_id(1);
    const int ob = get_global_id(2);
    DEAL_NON_UNIFORM_DIM3(ow, dh, ob);
    const int oh = dh % out_h;
    const int od = dh / out_h;
    const int taps = kd * kh * kw;

    COMPUTE_FLOAT4 acc = CONVERT_COMPUTE_FLOAT4(vload4(ob, bias));
    for (int kdi = 0; kdi < kd; ++kdi) {
        const int z = od * sd - pd + kdi;
        if (z < 0 || z >= in_d) continue;
        for (int khi = 0; khi < kh; ++khi) {
            const int y = oh * sh - ph + khi;
            if (y < 0 || y >= in_h) continue;
            for (int kwi = 0; kwi < kw; ++kwi) {
                const int x = ow * sw - pw + kwi;
                if (x < 0 || x >= in_w) continue;
                int w_off = (ob * taps + (kdi * kh + khi) * kw + kwi) * in_cblock * 16;
                int in_idx = (z * in_h + y) * in_w + x;
                const int in_step = in_d * in_h * in_w;
                for (int ib = 0; ib < in_cblock; ++ib) {
                    COMPUTE_FLOAT4 v = CONVERT_COMPUTE_FLOAT4(vload4(in_idx, input));
                    acc = conv3d_tile(acc, v,
                                      CONVERT_COMPUTE_FLOAT4(vload4(0, weight + w_off)),
                                      CONVERT_COMPUTE_FLOAT4(vload4(0, weight + w_off + 4)),
                                      CONVERT_COMPUTE_FLOAT4(vload4(0, weight + w_off + 8)),
                                      CONVERT_COMPUTE_FLOAT4(vload4(0, weight + w_off + 12)));
                    w_off += 16;
                    in_idx += in_step;
                }
            }
        }
    }
    vstore4(CONVERT_FLOAT4(acc), ((ob * out_d + od) * out_h + oh) * out_w + ow, output);
}

// A 2x2 tile of output 4-vectors per work-item: id 0 the column pair, id 1 depth * row pairs +
// row pair, id 2 the block. Each weight tile is read once for the four outputs.
__kernel void conv_3d_buf_nc4dhw4_t22(GLOBAL_SIZE_3_DIMS
                                      __global const FLOAT* input,
                                      __global const FLOAT* weight,
                                      __global const FLOAT* bias,
                                      __global FLOAT* output,
                                      __private const int in_cblock,
                                      __private const int in_d, __private const int in_h, __private const int in_w,
                                      __private const int out_d, __private const int out_h, __private const int out_w,
                                      __private const int kd, __private const int kh, __private const int kw,
                                      __private const int sd, __private const int sh, __private const int sw,
                                      __private const int pd, __private const int ph, __private const int pw) {
    const int p = get_global_id(0);
    const int dq = get_global_id(1);
    const int ob = get_global_id(2);
    DEAL_NON_UNIFORM_DIM3(p, dq, ob);
    const int pairs = (out_h + 1) / 2;
    const int ow0 = 2 * p;
    const int ow1 = ow0 + 1;
    const int oh0 = 2 * (dq % pairs);
    const int oh1 = oh0 + 1;
    const int od = dq / pairs;
    const int taps = kd * kh * kw;

    const COMPUTE_FLOAT4 b = CONVERT_COMPUTE_FLOAT4(vload4(ob, bias));
    COMPUTE_FLOAT4 acc00 = b;
    COMPUTE_FLOAT4 acc01 = b;
    COMPUTE_FLOAT4 acc10 = b;
    COMPUTE_FLOAT4 acc11 = b;
    for (int kdi = 0; kdi < kd; ++kdi) {
        const int z = od * sd - pd + kdi;
        if (z < 0 || z >= in_d) continue;
        for (int khi = 0; khi < kh; ++khi) {
            const int y0 = oh0 * sh - ph + khi;
            const int y1 = oh1 * sh - ph + khi;
            const bool vy0 = y0 >= 0 && y0 < in_h;
            const bool vy1 = oh1 < out_h && y1 >= 0 && y1 < in_h;
            for (int kwi = 0; kwi < kw; ++kwi) {
                const int x0 = ow0 * sw - pw + kwi;
                const int x1 = ow1 * sw - pw + kwi;
                const bool vx0 = x0 >= 0 && x0 < in_w;
                const bool vx1 = ow1 < out_w && x1 >= 0 && x1 < in_w;
                const bool v00 = vy0 && vx0;
                const bool v01 = vy0 && vx1;
                const bool v10 = vy1 && vx0;
                const bool v11 = vy1 && vx1;
                if (!(v00 || v01 || v10 || v11)) continue;
                int w_off = (ob * taps + (kdi * kh + khi) * kw + kwi) * in_cblock * 16;
                int plane = z * in_h;
                for (int ib = 0; ib < in_cblock; ++ib) {
                    const COMPUTE_FLOAT4 w0 = CONVERT_COMPUTE_FLOAT4(vload4(0, weight + w_off));
                    const COMPUTE_FLOAT4 w1 = CONVERT_COMPUTE_FLOAT4(vload4(0, weight + w_off + 4));
                    const COMPUTE_FLOAT4 w2 = CONVERT_COMPUTE_FLOAT4(vload4(0, weight + w_off + 8));
                    const COMPUTE_FLOAT4 w3 = CONVERT_COMPUTE_FLOAT4(vload4(0, weight + w_off + 12));
                    if (v00) {
                        acc00 = conv3d_tile(acc00, CONVERT_COMPUTE_FLOAT4(vload4((plane + y0) * in_w + x0, input)),
                                            w0, w1, w2, w3);
                    }
                    if (v01) {
                        acc01 = conv3d_tile(acc01, CONVERT_COMPUTE_FLOAT4(vload4((plane + y0) * in_w + x1, input)),
                                            w0, w1, w2, w3);
                    }
                    if (v10) {
                        acc10 = conv3d_tile(acc10, CONVERT_COMPUTE_FLOAT4(vload4((plane + y1) * in_w + x0, input)),
                                            w0, w1, w2, w3);
                    }
                    if (v11) {
                        acc11 = conv3d_tile(acc11, CONVERT_COMPUTE_FLOAT4(vload4((plane + y1) * in_w + x1, input)),
                                            w0, w1, w2, w3);
                    }
                    w_off += 16;
                    plane += in_d * in_h;
                }
            }
        }
    }
    const int base = (ob * out_d + od) * out_h;
    vstore4(CONVERT_FLOAT4(acc00), (base + oh0) * out_w + ow0, output);
    if (ow1 < out_w) vstore4(CONVERT_FLOAT4(acc01), (base + oh0) * out_w + ow1, output);
    if (oh1 < out_h) {
        vstore4(CONVERT_FLOAT4(acc10), (base + oh1) * out_w + ow0, output);
        if (ow1 < out_w) vstore4(CONVERT_FLOAT4(acc11), (base + oh1) * out_w + ow1, output);
    }
}

// As conv_3d_buf_nc4dhw4, reading a plain [C][D][H][W] input of in_c channels; channels past
// in_c are zero and never read. The output is channel-packed.
__kernel void conv_3d_buf_nchw_in(GLOBAL_SIZE_3_DIMS
                                  __global const FLOAT* input,
                                  __global const FLOAT* weight,
                                  __global const FLOAT* bias,
                                  __global FLOAT* output,
                                  __private const int in_c,
                                  __private const int in_d, __private const int in_h, __private const int in_w,
                                  __private const int out_d, __private const int out_h, __private const int out_w,
                                  __private const int kd, __private const int kh, __private const int kw,
                                  __private const int sd, __private const int sh, __private const int sw,
                                  __private const int pd, __private const int ph, __private const int pw) {
    const int ow = get_global_id(0);
    const int dh = get_global_id(1);
    const int ob = get_global_id(2);
    DEAL_NON_UNIFORM_DIM3(ow, dh, ob);
    const int oh = dh % out_h;
    const int od = dh / out_h;
    const int taps = kd * kh * kw;
    const int in_cblock = (in_c + 3) / 4;
    const int S = in_d * in_h * in_w;

    COMPUTE_FLOAT4 acc = CONVERT_COMPUTE_FLOAT4(vload4(ob, bias));
    for (int kdi = 0; kdi < kd; ++kdi) {
        const int z = od * sd - pd + kdi;
        if (z < 0 || z >= in_d) continue;
        for (int khi = 0; khi < kh; ++khi) {
            const int y = oh * sh - ph + khi;
            if (y < 0 || y >= in_h) continue;
            for (int kwi = 0; kwi < kw; ++kwi) {
                const int x = ow * sw - pw + kwi;
                if (x < 0 || x >= in_w) continue;
                int w_off = (ob * taps + (kdi * kh + khi) * kw + kwi) * in_cblock * 16;
                const int voxel = (z * in_h + y) * in_w + x;
                for (int ib = 0; ib < in_cblock; ++ib) {
                    const int c = ib * 4;
                    COMPUTE_FLOAT4 v = (COMPUTE_FLOAT4)(0);
                    v.x = CONVERT_COMPUTE_FLOAT(input[c * S + voxel]);
                    if (c + 1 < in_c) v.y = CONVERT_COMPUTE_FLOAT(input[(c + 1) * S + voxel]);
                    if (c + 2 < in_c) v.z = CONVERT_COMPUTE_FLOAT(input[(c + 2) * S + voxel]);
                    if (c + 3 < in_c) v.w = CONVERT_COMPUTE_FLOAT(input[(c + 3) * S + voxel]);
                    acc = conv3d_tile(acc, v,
                                      CONVERT_COMPUTE_FLOAT4(vload4(0, weight + w_off)),
                                      CONVERT_COMPUTE_FLOAT4(vload4(0, weight + w_off + 4)),
                                      CONVERT_COMPUTE_FLOAT4(vload4(0, weight + w_off + 8)),
                                      CONVERT_COMPUTE_FLOAT4(vload4(0, weight + w_off + 12)));
                    w_off += 16;
                }
            }
        }
    }
    vstore4(CONVERT_FLOAT4(acc), ((ob * out_d + od) * out_h + oh) * out_w + ow, output);
}

// Register-blocked: TOC blocks x TH rows x TW columns per work-item. The TW columns of a
// work-item lie global_size_dim0 apart, so neighbouring work-items take neighbouring columns
// and their loads coalesce; global_size_dim0 must be the exact ceil(out_w / TW).
__kernel void conv_3d_buf_opt(GLOBAL_SIZE_3_DIMS
                              __global const FLOAT4* restrict input,
                              __global const FLOAT4* restrict weight,
                              __global const FLOAT4* restrict bias,
                              __global FLOAT4* restrict output,
                              __private const int in_cblock,
                              __private const int in_d, __private const int in_h, __private const int in_w,
                              __private const int out_d, __private const int out_h, __private const int out_w,
                              __private const int kd, __private const int kh, __private const int kw,
                              __private const int sd, __private const int sh, __private const int sw,
                              __private const int pd, __private const int ph, __private const int pw) {
    const int g = get_global_id(0);
    const int r = get_global_id(1);
    const int g2 = get_global_id(2);
    DEAL_NON_UNIFORM_DIM3(g, r, g2);
    const int tiles = (out_h + TH - 1) / TH;
    const int t = r % tiles;
    const int od = r / tiles;
    const int oh0 = t * TH;
    const int ob0 = g2 * TOC;
    const int taps = kd * kh * kw;
    const int block_step = taps * in_cblock * 4;
    const int plane = in_h * in_w;
    const int in_step = in_d * plane;

    COMPUTE_FLOAT4 acc[TOC][TH][TW];
#pragma unroll
    for (int o = 0; o < TOC; ++o) {
        const COMPUTE_FLOAT4 b = CONVERT_COMPUTE_FLOAT4(bias[ob0 + o]);
#pragma unroll
        for (int i = 0; i < TH; ++i) {
#pragma unroll
            for (int j = 0; j < TW; ++j) acc[o][i][j] = b;
        }
    }

    for (int kdi = 0; kdi < kd; ++kdi) {
        const int iz = od * sd - pd + kdi;
        if (iz < 0 || iz >= in_d) continue;
        for (int khi = 0; khi < kh; ++khi) {
            int iy[TH];
            bool vy[TH];
#pragma unroll
            for (int i = 0; i < TH; ++i) {
                iy[i] = (oh0 + i) * sh - ph + khi;
                vy[i] = oh0 + i < out_h && iy[i] >= 0 && iy[i] < in_h;
            }
            for (int kwi = 0; kwi < kw; ++kwi) {
                int ix[TW];
                bool vx[TW];
#pragma unroll
                for (int j = 0; j < TW; ++j) {
                    const int ow = g + j * global_size_dim0;
                    ix[j] = ow * sw - pw + kwi;
                    vx[j] = ow < out_w && ix[j] >= 0 && ix[j] < in_w;
                }
                const int pos = (kdi * kh + khi) * kw + kwi;
                int w_cur = (ob0 * taps + pos) * in_cblock * 4;
                int in_cur = iz * plane;
                for (int ib = 0; ib < in_cblock; ++ib) {
                    COMPUTE_FLOAT4 w[TOC][4];
#pragma unroll
                    for (int o = 0; o < TOC; ++o) {
#pragma unroll
                        for (int l = 0; l < 4; ++l) w[o][l] = CONVERT_COMPUTE_FLOAT4(weight[w_cur + o * block_step + l]);
                    }
#pragma unroll
                    for (int i = 0; i < TH; ++i) {
                        if (!vy[i]) continue;
#pragma unroll
                        for (int j = 0; j < TW; ++j) {
                            if (!vx[j]) continue;
                            const COMPUTE_FLOAT4 v = CONVERT_COMPUTE_FLOAT4(input[in_cur + iy[i] * in_w + ix[j]]);
#pragma unroll
                            for (int o = 0; o < TOC; ++o) {
                                acc[o][i][j] = conv3d_tile(acc[o][i][j], v, w[o][0], w[o][1], w[o][2], w[o][3]);
                            }
                        }
                    }
                    w_cur += 4;
                    in_cur += in_step;
                }
            }
        }
    }

    const int out_plane = out_h * out_w;
    const int out_vol = out_d * out_plane;
#pragma unroll
    for (int o = 0; o < TOC; ++o) {
#pragma unroll
        for (int i = 0; i < TH; ++i) {
            if (oh0 + i >= out_h) break;
#pragma unroll
            for (int j = 0; j < TW; ++j) {
                const int ow = g + j * global_size_dim0;
                if (ow >= out_w) continue;
                output[(ob0 + o) * out_vol + od * out_plane + (oh0 + i) * out_w + ow] = CONVERT_FLOAT4(acc[o][i][j]);
            }
        }
    }
}
