% ZORPIZE  Label a 3-D image voxel by voxel with an ensemble of 3-D U-Nets.
%
%   labels = zorpize(img, affine, models)
%   labels = zorpize(img, affine, models, opts)
%   [labels, grid_affine] = zorpize(img, affine, models, opts)   % with opts.upsample = true
%   backend = zorpize('backend')                                  % returns 'mnn'
%
% The image is reoriented to a canonical grid (array axes along world x, y, z, each running
% toward the positive direction), cropped to the box of its non-zero voxels, z-score
% normalised, resampled to opts.spacing and labelled by sliding-window inference with every
% model of the ensemble; the Gaussian-weighted class scores of all folds are averaged, then
% resampled back and returned in the input's own axes.
%
% Arguments
%   img     3-D numeric array: double, single, int8, uint8, int16, uint16, int32 or uint32.
%           (A complex image is labelled by its real part.) Voxels that are NaN or Inf (a scan
%           masked with NaN outside the head) are background, exactly like 0.
%   affine  real 3x4 or 4x4 single or double voxel-to-world matrix, voxel indices counted
%           from 0, world coordinates in mm. A 3x4 matrix gets the last row [0 0 0 1].
%   models  model specifications, one per fold: a char array, a cellstr, or an empty value
%           ([], '' or {}) for the default 'fold_0_fp32.mnn'. A specification that names an
%           existing file is used as it is; any other is looked up by its file name in the
%           model cache and downloaded with curl when missing. A bare name ending in
%           '_fp16.onnx' is read as the same name ending in '_fp32.mnn'.
%   opts    optional struct; absent or empty fields keep their defaults:
%
%     compute              'auto'   device: 'auto' or 'opencl' (OpenCL), 'cpu'; 'vulkan' and
%                                   'metal' are accepted and run on the CPU here; 'trt' is
%                                   stored as 'tensorrt'
%     thread               0        CPU threads; 0 or less picks the machine's count (at most
%                                   16, at most 8 when memory is tight)
%     patch                [256 256 192]  tile extents [pz py px] (double), each >= 1
%     spacing              0.75     working voxel size in mm (> 0)
%     classes              18       number of classes the models produce, or 'spm' for the
%                                   18 classes merged into 6 groups
%     verbose              true     console lines and progress bar
%     tpm                  false    return class probabilities (single) instead of labels
%     tpm_t                1.0      softmax temperature (> 0) of the probabilities
%     upsample             false    keep the result on the canonical grid at opts.spacing; a
%                                   second output then returns that grid's 4x4 affine
%     lowmem               false    low-memory preset: smaller default patch, no arena
%     gpu                  0        device number, or 'platform:device' text such as '1:0';
%                                   given at all (even 0), it selects that OpenCL device,
%                                   a CPU one included
%     gpu_platform         0        OpenCL platform number (overrides the 'gpu' text)
%     mnn_fp16             false    half precision on devices that support it
%     mnn_buffer           true     OpenCL buffer memory (image memory is not provided)
%     arena                true     memory arena flag (shown in the banner when off)
%     trt_cache            ''       engine cache text, kept for compatibility
%     cudnn_max_workspace  1        kept for compatibility
%     arena_extend         0        'same' / 'kSameAsRequested' give 1; kept for compatibility
%     cudnn_algo           ''       'default' | 'heuristic' | 'exhaustive'; kept for compatibility
%     gpu_mem_limit        0        bytes; kept for compatibility
%
% Outputs
%   labels       uint8 array of the input's size (values 0..17, or 0..5 with 'spm'; voxels
%                outside the foreground box get 0, or 5 with 'spm'); with opts.tpm a single
%                array [size(img), classes] of probabilities (6 with 'spm'). With
%                opts.upsample the output lies on the canonical grid at opts.spacing, first
%                dimension along world x.
%   grid_affine  4x4 double affine of the upsampled grid (only with opts.upsample; asking
%                for it without opts.upsample is an error).
%
% Ctrl-C stops a call within about a second, downloads included. A call too large for the
% free memory is refused at once, naming opts.patch, opts.spacing and opts.lowmem. See the
% README's troubleshooting section for what each error means.
%
% Examples
%   labels = zorpize(vol, A, 'fold_0_fp32.mnn');
%   p = zorpize(vol, A, {'fold_0_fp32.mnn', 'fold_1_fp32.mnn'}, struct('tpm', true));
%   [lab, M] = zorpize(vol, A, [], struct('upsample', true, 'spacing', 1.0));
%   zorpize('backend')
%
% Environment: ZORPIZE_CACHE_DIR (model and tuning cache root), ZORPIZE_WEIGHTS_BASE_URL
% (download address), ZORPIZE_TUNE, ZORPIZE_PRECISION, ZORPIZE_PHASE, ZORPIZE_OP_PROFILE.
