-- BITMAP GENERATOR --
-- Source bitmap: logo.bmp


library ieee;
use ieee.std_logic_1164.all;
use ieee.std_logic_arith.all;
use ieee.std_logic_unsigned.all;

package logo is
	--- bitmap pixels ---
	function pixels (col: std_logic_vector; row: std_logic_vector) return std_logic;

	--- bitmap size ---
	constant bmpx: integer := 2;
	constant bmpy: integer := 2;
	constant bitx: integer := 1;
	constant bity: integer := 1;
end logo;

package body logo is
	--- bitmap pixels ---
	function pixels (col: std_logic_vector; row: std_logic_vector) return std_logic is
		variable pix: std_logic;
	begin
		   if (col=0   and row=0  ) then pix := '1';
		elsif (col=1   and row=0  ) then pix := '0';
		elsif (col=0   and row=1  ) then pix := '1';
		elsif (col=1   and row=1  ) then pix := '0';
		else pix := '0'; end if;

		return pix;
	end pixels;
end logo;
